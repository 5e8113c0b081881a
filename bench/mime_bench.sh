#!/usr/bin/env bash
# mime_bench.sh - speed and memory of the MIME parser, through torvane-dump.
#
# Generates the inputs in a temporary directory and prints, for a base64,
# a quoted-printable and a plain body of the same decoded size (100 MiB by
# default, MIME_BENCH_MIB to change it):
#   - the parse time of `torvane-dump MESSAGE DIR` and its throughput;
#   - its ratio to `base64 -d -i` decoding the same base64 body into a file
#     (target for base64: at most 0.8);
#   - its ratio to the floor, `cp` of the same message into the same folder
#     (target: at most 1.5);
#   - the peak resident size of torvane-dump (target: at most 16 MiB);
# and for a message of 5,000 small parts its ratio to the floor
# bench/floor_files.c making 5,000 files of the same size there (mkstemp,
# write, close; target: at most 1.1). These are medians of MIME_BENCH_RUNS
# runs (default 7), the contestants taking turns, `sync` before each run
# outside the timing; the load average is printed with them.
# Then the time per MiB of input of the hostile shapes, each the best of
# MIME_BENCH_RUNS runs (default 3): one body line of 100 MiB, 1,000,000 header lines,
# 10,000 short parts and 10,000 empty parts (the default max_parts), 100,000
# nested multiparts.
#
# Usage: bash scripts/bench mime, or BUILD=/path/to/build bash bench/mime_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD=${BUILD:-${TORVANE_BUILD:-$here/../build}}
dump=$BUILD/torvane-dump
mib=${MIME_BENCH_MIB:-100}
runs=${MIME_BENCH_RUNS:-7}
hostile_runs=${MIME_BENCH_RUNS:-3}
floor_files=$BUILD/bench/floor_files

if [[ ! -x $dump ]]; then
  echo "mime_bench: $dump not found (set BUILD to a build directory)" >&2
  exit 1
fi
if [[ ! -x $floor_files ]]; then
  echo "mime_bench: $floor_files not found (a build with TORVANE_BENCH=ON)" >&2
  exit 1
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "mime_bench: /usr/bin/time is missing (Debian package: time)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/mime_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
bytes=$((mib * 1024 * 1024))

# ---- inputs -------------------------------------------------------------------

head -c "$bytes" /dev/urandom > "$work/raw.bin"
python3 - "$work" "$bytes" <<'EOF'
import binascii, os, random, sys
work, size = sys.argv[1], int(sys.argv[2])
raw = open(os.path.join(work, "raw.bin"), "rb")

def message(name, encoding, body_writer):
    with open(os.path.join(work, name), "wb") as out:
        out.write(b"Subject: bench\r\nContent-Type: multipart/mixed; boundary=BOUNDARY\r\n\r\n"
                  b"--BOUNDARY\r\nContent-Type: application/octet-stream; name=x.bin\r\n"
                  b"Content-Transfer-Encoding: " + encoding + b"\r\n\r\n")
        body_writer(out)
        out.write(b"--BOUNDARY--\r\n")

def base64_body(out):
    raw.seek(0)
    with open(os.path.join(work, "body.b64"), "wb") as body:
        while chunk := raw.read(57 * 1024):
            lines = b"".join(binascii.b2a_base64(chunk[i:i + 57], newline=False) + b"\r\n"
                             for i in range(0, len(chunk), 57))
            out.write(lines)
            body.write(lines)

# Mostly ASCII text with some 8-bit bytes: decoded size `size`.
rng = random.Random(1)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9))) for _ in range(500)]
words += [b"caf\xe9", b"na\xefve", b"=", b"\xe2\x82\xac"]
text = b" ".join(rng.choice(words) for _ in range(300000))

def qp_body(out):
    left = size
    while left > 0:
        piece = text[:min(left, len(text))]
        out.write(binascii.b2a_qp(piece).replace(b"\n", b"\r\n") + b"\r\n")
        left -= len(piece)

def plain_body(out):
    line = (text[:74] + b"\r\n")
    for _ in range(size // len(line)):
        out.write(line)

message("base64.eml", b"base64", base64_body)
message("qp.eml", b"quoted-printable", qp_body)
message("plain.eml", b"8bit", plain_body)

# Hostile shapes.
with open(os.path.join(work, "one_line.eml"), "wb") as out:
    out.write(b"Content-Transfer-Encoding: base64\r\n\r\n")
    block = b"QUJD" * 16384
    for _ in range(size // len(block)):
        out.write(block)
    out.write(b"\r\n")
with open(os.path.join(work, "headers.eml"), "wb") as out:
    out.write(b"".join(b"X-Header-%d: value %d\r\n" % (i % 100, i) for i in range(1000000)))
    out.write(b"\r\nbody\r\n")
with open(os.path.join(work, "parts5000.eml"), "wb") as out:
    out.write(b'From: bench@example.org\r\nSubject: many parts\r\nMIME-Version: 1.0\r\n'
              b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n')
    for i in range(5000):
        out.write(b"--b\r\nContent-Type: text/plain\r\n\r\npart %d of the message\r\n" % (i + 1))
    out.write(b"--b--\r\n")
with open(os.path.join(work, "parts.eml"), "wb") as out:
    out.write(b"Content-Type: multipart/mixed; boundary=p\r\n\r\n")
    out.write(b"".join(b"--p\r\nContent-Type: text/plain\r\n\r\npart %d\r\n" % i for i in range(10000)))
    out.write(b"--p--\r\n")
with open(os.path.join(work, "empty_parts.eml"), "wb") as out:
    out.write(b"Content-Type: multipart/mixed; boundary=p\r\n\r\n")
    out.write(b"--p\r\n\r\n" * 10000)
    out.write(b"--p--\r\n")
with open(os.path.join(work, "nested.eml"), "wb") as out:
    out.write(b"Content-Type: multipart/mixed; boundary=b0.\r\n\r\n")
    out.write(b"".join(b"--b%d.\r\nContent-Type: multipart/mixed; boundary=b%d.\r\n\r\n" % (i - 1, i)
                       for i in range(1, 100001)))
    out.write(b"--b100000.\r\n\r\ndeep\r\n")
    out.write(b"".join(b"--b%d.--\r\n" % i for i in range(100000, -1, -1)))
EOF

# ---- measuring -----------------------------------------------------------------

# Best wall time in seconds of `hostile_runs` runs of a command (fresh output
# directory each time, emptied afterwards).
best_time() {
  local best="" start end t
  for ((i = 0; i < hostile_runs; i++)); do
    rm -rf "$work/out" && mkdir "$work/out"
    sync
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    t=$(( end - start ))
    if [[ -z $best || $t -lt $best ]]; then best=$t; fi
  done
  rm -rf "$work/out"
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

peak_kib() {
  rm -rf "$work/out" && mkdir "$work/out"
  /usr/bin/time -f "%M" -o "$work/rss" "$@" > /dev/null
  rm -rf "$work/out"
  cat "$work/rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rate() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.0f", s / 1048576 / t }'; }
size_mib() { awk -v s="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", s / 1048576 }'; }

# Median wall time in seconds of each of the commands named (shell
# functions), `runs` rounds with the commands taking turns, each in a fresh,
# synced output folder; prints "name seconds" lines.
median_times() {
  local i name start end
  declare -A took=()
  for ((i = 0; i < runs; i++)); do
    for name in "$@"; do
      rm -rf "$work/out" && mkdir "$work/out"
      sync
      start=$(date +%s%N)
      "$name" > /dev/null
      end=$(date +%s%N)
      took[$name]+="$(( end - start )) "
    done
  done
  rm -rf "$work/out"
  for name in "$@"; do
    echo "$name $(tr ' ' '\n' <<< "${took[$name]}" | grep . | sort -n | awk '{ t[NR] = $1 }
      END { printf "%.4f", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) / 1e9 }')"
  done
}
field() { awk -v n="$1" '$1 == n { print $2 }' <<< "$2"; }

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; medians of $runs runs, contestants taking turns"
reference_decode() { base64 -d -i "$work/body.b64" > "$work/out/ref.bin"; }
printf '%-18s %9s %9s %12s %9s %9s %10s %9s %14s\n' body "size MiB" "time s" "MiB/s out" \
  "base64 s" "/base64" "cp s" "/cp" "peak RSS KiB"
for kind in base64 qp plain; do
  file=$work/$kind.eml
  dump_it() { "$dump" "$file" "$work/out"; }
  copy_it() { cp "$file" "$work/out/copy.eml"; }
  if [[ $kind == base64 ]]; then
    times=$(median_times dump_it copy_it reference_decode)
  else
    times=$(median_times dump_it copy_it)
  fi
  t=$(field dump_it "$times")
  c=$(field copy_it "$times")
  r=$(field reference_decode "$times")
  rss=$(peak_kib "$dump" "$file" "$work/out")
  printf '%-18s %9s %9.3f %12s %9s %9s %10.3f %9s %14s\n' "$kind" "$(size_mib "$file")" "$t" \
    "$(rate "$bytes" "$t")" "${r:+$(printf %.3f "$r")}" "${r:+$(ratio "$t" "$r")}" "$c" \
    "$(ratio "$t" "$c")" "$rss"
done
echo "(/base64: torvane-dump's time over that of base64 -d -i decoding the same body into a"
echo " file, target for base64 <= 0.8; /cp: over that of the floor, cp of the same message into"
echo " the same folder, target <= 1.5; peak RSS target <= 16384 KiB)"
echo
file=$work/parts5000.eml
dump_it() { "$dump" "$file" "$work/out"; }
rm -rf "$work/out" && mkdir "$work/out"
"$dump" "$file" "$work/out" > /dev/null
part_bytes=$(find "$work/out" -name 'torvmime_*' -printf '%s\n' | sort -n | awk '{ s[NR] = $1 } END { print s[int((NR + 1) / 2)] }')
floor_it() { "$floor_files" "$work/out" 5000 "$part_bytes"; }
times=$(median_times dump_it floor_it)
t=$(field dump_it "$times")
f=$(field floor_it "$times")
printf '%-18s %9s %9.3f %28s %10.3f %9s\n' "5,000 parts" "$(size_mib "$file")" "$t" \
  "files made:" "$f" "$(ratio "$t" "$f")"
echo "(against the floor bench/floor_files.c making 5,000 files of $part_bytes bytes in the same folder"
echo " (mkstemp, write, close); target <= 1.1)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
printf '%-18s %9s %9s %12s %14s\n' "hostile shape" "size MiB" "time s" "s per MiB" "peak RSS KiB"
for kind in one_line headers parts empty_parts nested; do
  file=$work/$kind.eml
  t=$(best_time "$dump" "$file" "$work/out")
  rss=$(peak_kib "$dump" "$file" "$work/out")
  size=$(size_mib "$file")
  printf '%-18s %9s %9s %12s %14s\n' "$kind" "$size" "$t" "$(awk -v t="$t" -v s="$size" 'BEGIN { printf "%.4f", t / s }')" "$rss"
done
echo "(a header block keeps at most CMIME_MAX_HEADER_FIELDS = 10000 field elements; a message keeps"
echo " at most max_parts = 10000 parts, the parts and empty_parts rows: their peak RSS target is"
echo " <= 16384 KiB)"
