#!/usr/bin/env bash
# Runs a command with the test servers up and tells the tests where they are:
#   scripts/with-test-servers.sh ctest --test-dir build/test
# starts a throwaway Dovecot POP3 server (tests/servers/dovecot.sh), exports
# PELMO_DOVECOT_ENV (the file naming its port, user and password), runs the
# command, stops the server whatever happened, and exits with the command's
# status.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-servers-XXXXXX")
# The servers drop their privileges and must still reach their folders.
chmod 755 "$work"

cleanup() {
  "$root/tests/servers/dovecot.sh" stop "$work/dovecot" || true
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through the EXIT trap, so the server goes too.
trap 'exit 130' INT
trap 'exit 143' TERM

"$root/tests/servers/dovecot.sh" start "$work/dovecot" >/dev/null
export PELMO_DOVECOT_ENV=$work/dovecot/env
echo "Dovecot POP3 test server on 127.0.0.1:$(sed -n 's/^PORT=//p' "$PELMO_DOVECOT_ENV")" >&2

status=0
"$@" || status=$?
exit "$status"
