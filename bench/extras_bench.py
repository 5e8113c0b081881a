#!/usr/bin/env python3
"""extras_bench - what the receiver extras cost a pipe run.

    python3 bench/extras_bench.py BUILD_DIR     (scripts/bench extras runs it)

The same torvane pipes the same message to examples/receiver.php under PHP's
built-in server on 127.0.0.1, once with every extra off (the reference,
measured in this run) and once per setting switched on, the variants taking
turns so that load from elsewhere hits all alike; each figure is the median
of its runs as a ratio to the reference:

  idempotency  the SHA-256 of the stored message, taken while standard input
               is stored (no second pass over the file), posted as a header
               and a field;
  signed       idempotency plus an HMAC-SHA256 signature per post;
  raw          the stored message posted once more as the upload "raw";
  utf8         the document made well-formed UTF-8;
  all          all of them, and the envelope fields.

Messages: one with a 50 MiB base64 attachment (PAIRS runs, default 7), and
a batch of MESSAGES (default 100) 30 KB text+HTML messages in a row.
The timing helpers and the messages are those of bench/pipe_bench.py.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipe_bench  # noqa: E402
from pipe_bench import Bench, attachment_message, settle, text_html_message  # noqa: E402

PAIRS = int(os.environ.get("PAIRS", "7"))
MESSAGES = int(os.environ.get("MESSAGES", "100"))

VARIANTS = {
    "off": ({}, False),
    "idempotency": ({"idempotency": 1}, False),
    "signed": ({"idempotency": 1}, True),
    "raw": ({"raw": 1}, False),
    "utf8": ({"utf8": 1}, False),
    "all": ({"envelope": 1, "raw": 1, "utf8": 1, "idempotency": 1}, True),
}


def write_config(bench, name, settings, signed):
    path = os.path.join(bench.scratch, f"config-{name}.xml")
    extras = "".join(f'    <{k} value="{v}" />\n' for k, v in settings.items())
    secret = ' secret="bench-secret"' if signed else ""
    with open(path, "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{bench.spool}/" />
    <libcurl value="libcurl.so.4" />
{extras}  </global>
  <key><parser url="{bench.url}" user="{pipe_bench.USER}" password="{pipe_bench.PASSWORD}"{secret} /></key>
</configuration>
""")
    return path


def timed(bench, config, message, count):
    """Seconds for `count` runs of torvane on `message` in a row."""
    settle()
    total = 0.0
    for _ in range(count):
        took, _, status = pipe_bench.run([pipe_bench.TORVANE, config, "error", bench.log], message)
        if status != 0 or os.listdir(bench.spool):
            raise SystemExit(f"extras_bench: {config} ended with status {status}")
        total += took
    bench.check_accepted(config)
    bench.clear_received()
    return total


def main():
    bench = Bench()
    try:
        bench.start_receiver()
        env = {"SENDER": "bench@example.org", "RECIPIENT": "intake@example.org"}
        os.environ.update(env)
        configs = {name: write_config(bench, name, *v) for name, v in VARIANTS.items()}
        big = os.path.join(bench.scratch, "big.eml")
        attachment_message(big, os.path.join(bench.scratch, "big.bin"), 50)
        small = os.path.join(bench.scratch, "typical.eml")
        text_html_message(small, 30_000)
        for what, message, runs, count in (("50 MiB attachment", big, PAIRS, 1),
                                           (f"{MESSAGES} x 30 KB", small, 5, MESSAGES)):
            times = {name: [] for name in configs}
            for _ in range(runs):
                for name, config in configs.items():
                    times[name].append(timed(bench, config, message, count))
            reference = statistics.median(times["off"])
            print(f"{what}: all extras off {reference:.3f} s (median of {runs})")
            for name in configs:
                if name != "off":
                    ratio = statistics.median(times[name]) / reference
                    print(f"  {name:12s} {ratio:5.2f} x the run with every extra off")
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
