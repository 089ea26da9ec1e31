#!/usr/bin/env bash
# Deployment settings: the address forms, credentials (a password from a
# file or DPM_REDIS_PASSWORD, an ACL user over TCP) and the server's own
# settings. What cannot work is refused at start (exit 2) with its cause.
source "$(dirname "$0")/lib.sh"
echo 'show store' >"$dir/show.dpm"
echo s3cret >"$dir/password"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
acl=(--port "$port" --bind 127.0.0.1 --user dpm on ">s3cret" "~*" "&*" "+@all" --user default off)

row=0
while IFS='|' read -r server_opts env address want; do
  row=$((row + 1))
  eval "opts=($server_opts)"
  server "${opts[@]}"
  [ "$(stat -c %a "$sock")" = 700 ] || fail "the socket is not 0700"
  rc=0
  eval "env $env \"\$host\" --redis $address \"\$dir/show.dpm\"" >"$dir/run.out" 2>&1 || rc=$?
  if [ "$want" = ok ]; then
    [ "$rc" = 0 ] && grep -q "store: redis" "$dir/run.out" || fail "row $row: exit $rc"
  else
    [ "$rc" = 2 ] && grep -q "$want" "$dir/run.out" || fail "row $row: exit $rc, not 2 with '$want'"
  fi
done <<'TABLE'
--requirepass s3cret||unix:$sock|needs a password (NOAUTH
--requirepass s3cret|DPM_REDIS_PASSWORD=wrong|unix:$sock|refused the credentials
--requirepass s3cret||unix://$sock --redis-password-file $dir/password|ok
"${acl[@]}"|DPM_REDIS_PASSWORD=s3cret|redis://dpm@127.0.0.1:$port/|ok
"${acl[@]}"||redis://dpm:wrong@127.0.0.1:$port/|refused the credentials of user 'dpm'
--rename-command INFO ''||unix:$sock|INFO's run_id
--databases 8||unix:$sock|the client needs databases 0..15
||127.0.0.1:99999|bad port '99999'
||redis://127.0.0.1:6x/|bad port '6x'
||rediss://127.0.0.1:$port/|built without TLS
TABLE
echo "$row deployment settings taken or refused with their cause"
