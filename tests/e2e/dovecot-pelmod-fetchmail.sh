#!/usr/bin/env bash
# End to end: messages delivered to the test Dovecot are fetched by
# `pelmod --once`, then served by pelmod's own POP3 server and collected by
# fetchmail; every collected body must equal the delivered one.
# Usage: dovecot-pelmod-fetchmail.sh PELMOD   (under scripts/with-test-servers.sh)
# Exit 77 (skipped) without the test server or fetchmail; under CI=true or
# PELMO_REQUIRE_PEERS=1 a missing peer fails the test instead.
set -euo pipefail

pelmod=$1
missing_peer() {
  if [ -n "${PELMO_REQUIRE_PEERS:-}" ] && [ "${PELMO_REQUIRE_PEERS}" != 0 ] ||
      [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then
    echo "FAIL: $* (a missing test peer fails when CI=true or PELMO_REQUIRE_PEERS=1)"
    exit 1
  fi
  echo "$*"
  exit 77
}
[ -n "${PELMO_DOVECOT_ENV:-}" ] || missing_peer "no test POP3 server: run under scripts/with-test-servers.sh"
command -v fetchmail >/dev/null || missing_peer "fetchmail is not installed (scripts/deps.sh test installs it)"
command -v python3 >/dev/null || missing_peer "python3 is not installed (scripts/deps.sh test installs it)"
# shellcheck disable=SC1090
. "$PELMO_DOVECOT_ENV"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  rm -f "$MAILDIR4"/new/e2e.* "$MAILDIR4"/cur/e2e.* 2>/dev/null || true
}
trap cleanup EXIT

# Three messages as a delivery agent writes them (LF line ends).
mkdir -p "$work/sent" "$MAILDIR4/new"
printf 'From: a@example.org\nTo: b@example.net\nSubject: one\nDate: Sat, 05 Dec 2026 10:00:00 +0000\n\nfirst body\n.leading dot\n..two dots\n' >"$work/sent/1"
printf 'From: c@example.org\nTo: b@example.net\nSubject: two\nDate: Sat, 05 Dec 2026 10:01:00 +0000\n\n\nblank line first\n8-bit \xe9\xe8 bytes\n' >"$work/sent/2"
python3 -c "
import sys
body = ''.join('line %d of a longer message, with some words in it\n' % i for i in range(20000))
sys.stdout.write('From: d@example.org\nTo: b@example.net\nSubject: three\nDate: Sat, 05 Dec 2026 10:02:00 +0000\n\n' + body)
" >"$work/sent/3"
for i in 1 2 3; do cp "$work/sent/$i" "$MAILDIR4/new/e2e.$i.$$"; done

# A base folder with one account on the test server, filters off, and the
# local server on a free port.
home=$work/home
mkdir -p "$home/accounts/e2e"
scrambled=$(python3 -c "
import sys
k, p = 'pElMo', sys.argv[1]
print(''.join('%04X' % (ord(c) ^ ord(k[i % 5])) for i, c in reversed(list(enumerate(p)))))" "$PASS4")
printf '[options]\r\nname=E2E\r\nemail=b@example.net\r\npopserver=%s\r\npopport=%s\r\nloginname=%s\r\npassword=%s\r\nenablefetch=1\r\nenablefilters=0\r\nenablesend=0\r\n' \
  "$HOST" "$PORT" "$USER4" "$scrambled" >"$home/accounts/e2e/options.ini"
local_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[options]\r\ntimerenabled=0\r\nserver=1\r\n[bind]\r\nipaddress=127.0.0.1\r\nport=%s\r\n' "$local_port" >"$home/pelmo.ini"

"$pelmod" --home "$home" --once >"$work/once.log" 2>&1 || { cat "$work/once.log"; exit 1; }
stored=$(ls "$home/accounts/e2e/inbox" | wc -l)
[ "$stored" -eq 3 ] || { echo "expected 3 messages in the inbox, found $stored"; cat "$work/once.log"; exit 1; }

"$pelmod" --home "$home" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "Server activated on" "$work/serve.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Server activated on" "$work/serve.log" || { echo "pelmod did not start its server"; cat "$work/serve.log"; exit 1; }

mkdir -p "$work/got"
cat >"$work/fetchmailrc" <<RC
poll 127.0.0.1 protocol pop3 port $local_port user "$USER4" password "$PASS4" is root here
  mda "sh -c 'cat > $work/got/\$\$'"
  sslproto '' no sslcertck
RC
chmod 600 "$work/fetchmailrc"
HOME=$work fetchmail -f "$work/fetchmailrc" --nokeep --nosyslog -v >"$work/fetchmail.log" 2>&1 || true
got=$(ls "$work/got" | wc -l)
[ "$got" -eq 3 ] || { echo "fetchmail collected $got messages"; cat "$work/fetchmail.log" "$work/serve.log"; exit 1; }

# Bodies: everything after the first empty line, line ends as LF.
body() { python3 -c "
import sys
t = open(sys.argv[1], 'rb').read().replace(b'\r\n', b'\n')
sys.stdout.buffer.write(t.split(b'\n\n', 1)[1])" "$1"; }
for sent in "$work"/sent/*; do
  want=$(body "$sent" | sha256sum)
  found=no
  for g in "$work"/got/*; do [ "$(body "$g" | sha256sum)" = "$want" ] && found=yes; done
  [ "$found" = yes ] || { echo "body of $(basename "$sent") not collected unchanged"; exit 1; }
done
# The collected messages were deleted from pelmod's inbox at QUIT.
left=$(ls "$home/accounts/e2e/inbox" | wc -l)
[ "$left" -eq 0 ] || { echo "$left messages left in the inbox after fetchmail"; exit 1; }
echo "3 messages: Dovecot -> pelmod -> fetchmail, bodies equal"
