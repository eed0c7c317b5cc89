#!/usr/bin/env bash
# The app's own widgets offscreen (targets: a full frame under 8 ms, a spinner
# frame under 1 ms, 50 sessions of 1,000 items under 64 MiB), fifty sessions
# streaming at once against the fake instance (frame time and key-to-frame
# latency, median and p99, and peak memory), and exec to the
# first painted frame under a pty that answers the terminal queries as xterm
# does (target: under 30 ms), and the same on a silent pty (the detection's
# own time limit).
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
dir=$1
json=$(mktemp)
# One process a benchmark: a peak memory figure is then that benchmark's own.
for name in $("$dir/bench/bench_tui_app" --benchmark_list_tests); do
  "$dir/bench/bench_tui_app" --benchmark_filter="^${name}\$" --benchmark_format=json \
    --benchmark_min_time=0.5 >>"$json" 2>/dev/null
done
python3 - "$json" <<'PY' | bench_rows_from_stdin
import json, sys
text, at, benchmarks = open(sys.argv[1]).read(), 0, []
while text[at:].strip():
    doc, at = json.JSONDecoder().raw_decode(text, len(text) - len(text[at:].lstrip()))
    benchmarks += doc["benchmarks"]
for b in benchmarks:
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    if "frame_ms_median" in b:
        print(f'{"streaming_50 frame":<22} median {b["frame_ms_median"]:.3f} ms  p99 {b["frame_ms_p99"]:.3f} ms  ratio to 8 ms {b["frame_ms_p99"] / 8:.3f} ({int(b["frames"])} frames)')
        print(f'{"streaming_50 key→frame":<22} median {b["input_ms_median"]:.3f} ms  p99 {b["input_ms_p99"]:.3f} ms  ratio to 8 ms {b["input_ms_p99"] / 8:.3f} ({int(b["keys"])} keys)')
        print(f'{"streaming_50 memory":<22} peak RSS {b["peak_rss_mib"]:.1f} MiB  ratio to 64 MiB {b["peak_rss_mib"] / 64:.3f} (fake instance in-process)')
        print(f'@row\tstreaming_50 frame p99\t{b["frame_ms_p99"]:.3f}\tms\tbudget\t8\t<1')
        print(f'@row\tstreaming_50 key to frame p99\t{b["input_ms_p99"]:.3f}\tms\tbudget\t8\t<1')
        print(f'@row\tstreaming_50 peak\t{b["peak_rss_mib"]:.1f}\tMiB\tbudget\t64\t<1')
    elif "bytes_per_frame" in b:
        print(f'{"spinner bytes, silent":<22} {b["bytes_per_frame"]:8.0f} B  ratio to a full repaint ({b["full_repaint_bytes"]:.0f} B) {b["bytes_per_frame"] / b["full_repaint_bytes"]:.3f}  ({ms:.3f} ms a frame)')
        print(f'@row\tspinner bytes, silent terminal\t{b["bytes_per_frame"]:.0f}\tB\tfull repaint\t{b["full_repaint_bytes"]:.0f}\t-')
    elif "peak_rss_mib" in b:
        print(f'{b["name"]:<22} peak RSS {b["peak_rss_mib"]:.1f} MiB  ratio to 64 MiB {b["peak_rss_mib"] / 64:.3f}')
        print(f'@row\t{b["name"]} peak\t{b["peak_rss_mib"]:.1f}\tMiB\tbudget\t64\t<1')
    else:
        print(f'{b["name"]:<22} {ms:8.3f} ms  ratio to 8 ms {ms / 8:.3f}')
        print(f'@row\t{b["name"]}\t{ms:.3f}\tms\tbudget\t{1 if "spinner" in b["name"] else 8}\t<1')
PY
rm -f "$json"
python3 - "$dir/zarn" <<'PY' | bench_rows_from_stdin
import http.server, os, pty, re, select, sys, threading, time
class H(http.server.BaseHTTPRequestHandler):
    disable_nagle_algorithm = True  # headers and body must not wait on a delayed ACK
    def do_GET(self):
        body = b'{"username":"bench","agents":[],"chats":[],"items":[]}'
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
    def handle(self):
        try: super().handle()
        except (BrokenPipeError, ConnectionResetError): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
env = dict(os.environ, TERM="xterm-256color", ZARN_URL=f"http://127.0.0.1:{srv.server_port}", ZARN_TOKEN="t")
# What xterm answers to the queries a terminal library sends at start.
ANSWERS = [(rb"\x1b\[5n", b"\x1b[0n"), (rb"\x1b\[\??6n", b"\x1b[1;1R"),
           (rb"\x1b\[>c", b"\x1b[>41;380;0c"), (rb"\x1b\[c", b"\x1b[?64;1;2;6;9;15;18;21;22c")]
QUERY = re.compile(rb"\x1b\[[0-9;>?=]*[a-zA-Z]")
def first_frame(answer):
    t0 = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.argv[1], [sys.argv[1]], env)
    seen, opened = b"", None
    while b"Loading your agents" not in seen and b"agents \xc2\xb7" not in seen:
        r, _, _ = select.select([fd], [], [], 5)
        if not r: break
        try: got = os.read(fd, 65536)
        except OSError: break
        seen += got
        if opened is None: opened = time.perf_counter()  # the terminal's first queries
        if answer:
            for m in QUERY.finditer(got):
                for pat, reply in ANSWERS:
                    if re.fullmatch(pat, m.group(0)): os.write(fd, reply)
    end = time.perf_counter()
    os.kill(pid, 9); os.waitpid(pid, 0); os.close(fd)
    return (end - t0) * 1000, (end - (opened or end)) * 1000
for answer, label in ((True, "exec to first frame"), (False, "  on a silent pty")):
    runs = [first_frame(answer) for _ in range(30 if answer else 5)]
    med = sorted(r[0] for r in runs)[len(runs) // 2]
    own = sorted(r[1] for r in runs)[len(runs) // 2]
    print(f'{label:<22} {med:8.3f} ms  ratio to 30 ms {med / 30:.3f} (median of {len(runs)}; '
          f'{own:.1f} ms of it from opening the terminal, the rest is start-up and GET /api/me)')
    print(f'@row\t{label.strip()}\t{med:.3f}\tms\tbudget\t30\t{"<1" if answer else "-"}')
PY
