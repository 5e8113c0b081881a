#!/usr/bin/env bash
# pipe_bench - a big message piped through torvane, against curl posting the
# same decoded file to the same receiver
#
#   bash bench/pipe_bench.sh [BUILD_DIR]     (default: build)
#
# The receiver is examples/receiver.php under PHP's built-in server on
# 127.0.0.1. Measured in this run, best of $RUNS (default 3) each:
#   torvane: a message with one 50 MiB base64 attachment, stored from the
#            pipe, decoded into part files and posted;
#   curl:    curl -H 'Expect:' posting the decoded 50 MiB file as one upload
#            field plus the three text fields (user, password, xml).
# Prints both times and their ratio (target: at most 1.5), then the same for
# a message with 5,000 small parts against curl posting the 5,000 decoded
# parts. The figures are only comparable within one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TORVANE_BUILD:-$root/build}}
torvane=$build/torvane
runs=${RUNS:-3}
[[ -x $torvane ]] || { echo "pipe_bench: $torvane not built" >&2; exit 1; }

scratch=$(mktemp -d /tmp/torvane-bench.XXXXXX)
mkdir "$scratch/spool" "$scratch/received"
receiver_pid=
cleanup() {
  if [[ -n $receiver_pid ]]; then
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

port=$(php -r '$s = stream_socket_server("tcp://127.0.0.1:0");
               $name = stream_socket_get_name($s, false);
               echo substr($name, strrpos($name, ":") + 1);')
TORVANE_RECEIVER_DIR="$scratch/received" \
  php -d post_max_size=0 -d upload_max_filesize=2G -d max_file_uploads=100000 \
      -d memory_limit=1G -S "127.0.0.1:$port" "$root/examples/receiver.php" \
      >"$scratch/receiver.log" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
url="http://127.0.0.1:$port/"

cat >"$scratch/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="$scratch/spool/" />
    <libcurl value="libcurl.so.4" />
  </global>
  <key><parser url="$url" user="bench" password="bench-pw" /></key>
</configuration>
EOF

# The same without a delivery entry: the message is stored and parsed, then
# fails (nothing to post to); this shows how the time divides.
grep -v '<key>' "$scratch/config.xml" >"$scratch/config-nopost.xml"

# --- inputs ---------------------------------------------------------------------
head -c $((50 * 1024 * 1024)) /dev/urandom >"$scratch/big.bin"
{
  printf 'From: bench@example.org\r\nSubject: big attachment\r\nMIME-Version: 1.0\r\n'
  printf 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
  printf -- '--b\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n\r\n'
  printf -- '--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n'
  printf 'Content-Disposition: attachment; filename="big.bin"\r\n\r\n'
  base64 -w 76 "$scratch/big.bin" | sed 's/$/\r/'
  printf -- '--b--\r\n'
} >"$scratch/big.eml"
{
  printf 'From: bench@example.org\r\nSubject: many parts\r\nMIME-Version: 1.0\r\n'
  printf 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
  for i in $(seq 5000); do
    printf -- '--b\r\nContent-Type: text/plain\r\n\r\npart %d of the message\r\n' "$i"
  done
  printf -- '--b--\r\n'
} >"$scratch/many.eml"
# The reference posts: the same decoded files as uploads, with a document
# naming them (so that the receiver does the same work and accepts).
reference_xml() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<email>\n'
  for path in "$@"; do
    printf '  <file>\n    <tempname>\n      %s\n    </tempname>\n  </file>\n' "$path"
  done
  printf '</email>\n'
}
reference_xml "$scratch/big.bin" >"$scratch/reference.xml"
mkdir "$scratch/parts"
for i in $(seq 5000); do
  printf 'part %d of the message\r\n' "$i" >"$scratch/parts/torvmime_$i"
done
reference_xml "$scratch"/parts/torvmime_* >"$scratch/reference-many.xml"
{
  echo 'form-string = "user=bench"'
  echo 'form-string = "password=bench-pw"'
  echo "form = \"xml=<$scratch/reference-many.xml\""
  for path in "$scratch"/parts/torvmime_*; do echo "form = \"$path=@$path\""; done
} >"$scratch/many.curlrc"

# --- timing -------------------------------------------------------------------------
now() { date +%s.%N; }
clear_received() { rm -rf "$scratch"/received/post-*; }

# Runs the command $runs times (the receiver's store emptied before each) and
# prints the best wall time in seconds.
best_of() {
  local best= start end took
  for _ in $(seq "$runs"); do
    clear_received
    start=$(now)
    "$@"
    end=$(now)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [[ -z $best ]] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then
      best=$took
    fi
  done
  echo "$best"
}

pipe_message() {
  "$torvane" "$scratch/config.xml" error "$scratch/torvane.log" <"$1" >/dev/null \
    || { echo "pipe_bench: torvane failed on $1 (see the log)" >&2; cat "$scratch/torvane.log" >&2; exit 1; }
}
post_reference() {
  local reply
  reply=$(curl -sS -H 'Expect:' --form-string user=bench --form-string password=bench-pw \
    -F "xml=<$scratch/reference.xml" -F "$scratch/big.bin=@$scratch/big.bin" "$url")
  [[ -z $reply ]] || { echo "pipe_bench: the receiver refused the reference post: $reply" >&2; exit 1; }
}

store_and_parse() {
  local status=0
  "$torvane" "$scratch/config-nopost.xml" error "$scratch/torvane.log" <"$1" >/dev/null || status=$?
  [[ $status -eq 70 ]] || { echo "pipe_bench: unexpected status $status" >&2; exit 1; }
  rm -f "$scratch"/spool/torvmail_*
}
post_reference_many() {
  local reply
  reply=$(curl -sS -H 'Expect:' -K "$scratch/many.curlrc" "$url")
  [[ -z $reply ]] || { echo "pipe_bench: the receiver refused the reference post: $reply" >&2; exit 1; }
}

torvane_big=$(best_of pipe_message "$scratch/big.eml")
curl_big=$(best_of post_reference)
parse_big=$(best_of store_and_parse "$scratch/big.eml")
torvane_many=$(best_of pipe_message "$scratch/many.eml")
parts=$(ls "$scratch"/received/post-*/files | wc -l)
curl_many=$(best_of post_reference_many)

echo "50 MiB attachment: torvane ${torvane_big} s, curl -H 'Expect:' ${curl_big} s (best of $runs)"
awk -v t="$torvane_big" -v c="$curl_big" \
  'BEGIN { printf "ratio torvane/curl: %.2f (target <= 1.5)\n", t / c }'
echo "  of which storing and parsing the message: ${parse_big} s"
echo "5,000 small parts: torvane ${torvane_many} s ($parts part files received)," \
  "curl posting the 5,000 decoded parts ${curl_many} s (best of $runs)"
awk -v t="$torvane_many" -v c="$curl_many" \
  'BEGIN { printf "ratio torvane/curl: %.2f\n", t / c }'
