#!/usr/bin/env bash
# pelmod as a user and a service manager meet it: its exit codes and
# messages, one process per base folder, --once leaving the options alone,
# SIGHUP ending it cleanly, --check and --version.
# Usage: pelmod-service.sh PELMOD   (the Dovecot case needs scripts/with-test-servers.sh)
# Without the test server that case is skipped and the script exits 77 at the
# end (under CI=true it fails instead).
set -euo pipefail

pelmod=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The account password as options.ini stores it: each byte XOR the key,
# four hex digits per byte, newest first.
scramble() {
  local p=$1 k=pElMo out= i c kc
  for ((i = 0; i < ${#p}; i++)); do
    c=$(printf '%d' "'${p:i:1}")
    kc=$(printf '%d' "'${k:i%5:1}")
    out=$(printf '%04X' $((c ^ kc)))$out
  done
  echo "$out"
}

# A loopback port that refuses connections now.
refused_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

# new_home NAME SERVER PORT LOGIN PASSWORD [KEY=VALUE...]: a base folder with
# one account (the KEY=VALUE pairs replace its defaults) and the timer and
# local server off.
new_home() {
  local name=$1 home=$work/$1 kv key scrambled
  scrambled=$(scramble "$5")
  mkdir -p "$home/accounts/$name"
  local -A set
  set[name]=$name
  set[email]=me@example.org
  set[popserver]=$2
  set[popport]=$3
  set[loginname]=$4
  set[password]=$scrambled
  set[enablefetch]=1
  set[enablefilters]=0
  set[enablesend]=0
  local order=(name email popserver popport loginname password enablefetch enablefilters enablesend)
  shift 5
  for kv in "$@"; do
    key=${kv%%=*}
    [ -n "${set[$key]+x}" ] || order+=("$key")
    set[$key]=${kv#*=}
  done
  {
    printf '[options]\r\n'
    for key in "${order[@]}"; do printf '%s=%s\r\n' "$key" "${set[$key]}"; done
  } >"$home/accounts/$name/options.ini"
  printf '[options]\r\ntimerenabled=0\r\nserver=0\r\n' >"$home/pelmo.ini"
  echo "$home"
}

# expect_exit WANT NAME COMMAND...: runs the command, output in $work/NAME.out/.err.
expect_exit() {
  local want=$1 name=$2 got=0
  shift 2
  "$@" >"$work/$name.out" 2>"$work/$name.err" || got=$?
  if [ "$got" -ne "$want" ]; then
    fail "$name: exit $got, expected $want"
    sed 's/^/  | /' "$work/$name.out" "$work/$name.err"
  fi
}

expect_grep() {
  local name=$1 file=$2 pattern=$3
  grep -qF -- "$pattern" "$file" || { fail "$name: no \"$pattern\" in $(basename "$file")"; sed 's/^/  | /' "$file"; }
}

# --version and the command line.
expect_exit 0 version "$pelmod" --version
version=$(cat "$work/version.out")
[[ $version =~ ^pelmod\ [0-9]+(\.[0-9]+)+$ ]] || fail "version: printed \"$version\""
expect_exit 2 bad-argument "$pelmod" --frobnicate
expect_grep bad-argument "$work/bad-argument.err" "unknown argument --frobnicate"
expect_exit 2 both-modes "$pelmod" --home "$work" --once --check

# A refused connection: exit 1, one line on standard error naming the
# account, its server and the reason.
port=$(refused_port)
home=$(new_home refused 127.0.0.1 "$port" bob secret)
expect_exit 1 refused "$pelmod" --home "$home" --once
expect_grep refused "$work/refused.err" "pelmod: refused (127.0.0.1:$port): "
[ "$(grep -c "^pelmod: refused " "$work/refused.err" || true)" -eq 1 ] || fail "refused: expected one failure line"

# Incomplete settings (no password): exit 1 and a line.
home=$(new_home incomplete 127.0.0.1 "$port" bob "")
expect_exit 1 incomplete "$pelmod" --home "$home" --once
expect_grep incomplete "$work/incomplete.err" "pelmod: incomplete (127.0.0.1:$port): "

# --once leaves pelmo.ini byte for byte as it was, the timer switched on in
# it included; the account is not fetched (enablefetch=0), so it succeeds.
home=$(new_home keep 127.0.0.1 "$port" bob secret enablefetch=0)
printf '; by hand\r\n[options]\r\ntimerenabled=1\r\ntimerinterval=600000\r\nserver=0\r\n' >"$home/pelmo.ini"
cp "$home/pelmo.ini" "$work/keep.ini"
expect_exit 0 keep "$pelmod" --home "$home" --once
cmp -s "$home/pelmo.ini" "$work/keep.ini" || { fail "keep: --once changed pelmo.ini"; diff <(cat -A "$work/keep.ini") <(cat -A "$home/pelmo.ini") || true; }

# One process per base folder: a second one, --once or --check, is refused
# with code 3 and the holder's process id.
home=$(new_home busy 127.0.0.1 "$port" bob secret enablefetch=0)
"$pelmod" --home "$home" >"$work/service.out" 2>"$work/service.err" &
service=$!
pids+=("$service")
for _ in $(seq 100); do
  grep -q "account(s) in" "$work/service.out" 2>/dev/null && break
  sleep 0.05
done
expect_grep service "$work/service.out" "account(s) in"
expect_exit 3 second "$pelmod" --home "$home" --once
expect_grep second "$work/second.err" "pelmod: Base folder $home/ is in use by process $service"
expect_exit 3 second-check "$pelmod" --home "$home" --check
expect_grep second-check "$work/second-check.err" "is in use by process $service"

# SIGHUP ends the service as SIGTERM does: exit 0, the options saved.
rm -f "$home/pelmo.ini"
kill -HUP "$service"
status=0
wait "$service" || status=$?
[ "$status" -eq 0 ] || { fail "SIGHUP: exit $status, expected 0"; sed 's/^/  | /' "$work/service.out" "$work/service.err"; }
[ -f "$home/pelmo.ini" ] || fail "SIGHUP: the options were not saved"
# Free again.
expect_exit 0 after-service "$pelmod" --home "$home" --once

# --check: the account, where its mail goes, the timer and the server; and
# it writes nothing back.
home=$(new_home checked pop.example.org 110 bob secret enablefilters=1 nodelete=1)
find "$home" -type f -exec sha256sum {} + | sort >"$work/check.before"
expect_exit 0 check "$pelmod" --home "$home" --check
for want in 'Account "checked"' "pop.example.org:110" "login set, password set" "enablefilters=1" \
  "rejectolddates=1 rejectillegalips=1" "quarantine" "nodelete=1" "Fetch timer: off" "Local POP3 server: off"; do
  expect_grep check "$work/check.out" "$want"
done
find "$home" -type f ! -name pelmo.lock -exec sha256sum {} + | sort >"$work/check.after"
grep -v 'pelmo.lock$' "$work/check.before" | cmp -s - "$work/check.after" || {
  fail "check: files changed"
  diff "$work/check.before" "$work/check.after" || true
}
expect_exit 4 check-missing "$pelmod" --home "$work/nowhere" --check
[ ! -e "$work/nowhere" ] || fail "check-missing: --check created the base folder"

# Success against a real server with an empty mailbox.
skipped=
if [ -n "${PELMO_DOVECOT_ENV:-}" ]; then
  # shellcheck disable=SC1090
  . "$PELMO_DOVECOT_ENV"
  rm -f "$MAILDIR2"/new/* "$MAILDIR2"/cur/* 2>/dev/null || true
  home=$(new_home dovecot "$HOST" "$PORT" "$USER2" "$PASS2")
  expect_exit 0 dovecot "$pelmod" --home "$home" --once
  [ ! -s "$work/dovecot.err" ] || { fail "dovecot: standard error not empty"; sed 's/^/  | /' "$work/dovecot.err"; }
elif [ "${CI:-}" = true ]; then
  fail "no test POP3 server (run under scripts/with-test-servers.sh)"
else
  skipped="no test POP3 server: the Dovecot case was skipped (run under scripts/with-test-servers.sh)"
fi

[ "$failed" -eq 0 ] || exit 1
if [ -n "$skipped" ]; then
  echo "$skipped"
  exit 77
fi
echo "pelmod: exit codes, folder lock, --once, SIGHUP, --check, --version all as expected"
