#!/usr/bin/env bash
# The transcription worker's start: runs `vumo --transcribe-worker` RUNS times
# (default 20), each time from exec until it answers its first request (the
# engine library loaded, the request loop serving), and reports the median,
# fastest and slowest start and the shared objects the worker has mapped.
#   bash tools/bench-worker-spawn.sh [path/to/vumo] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vumo=${1:-$root/build/default/bin/vumo}
runs=${2:-20}
[[ -x $vumo ]] || { echo "build vumo first (cmake --build --preset default --target vumo)" >&2; exit 1; }
exec python3 - "$vumo" "$runs" <<'PY'
import json, statistics, struct, subprocess, sys, time

vumo, runs = sys.argv[1], int(sys.argv[2])

def frame(request):
    body = json.dumps(request).encode()
    return struct.pack("<I", len(body)) + body + struct.pack("<I", 0)

def read_exactly(stream, n):
    data = stream.read(n)
    if len(data) != n:
        sys.exit("the worker ended before it answered")
    return data

starts, mapped = [], set()
for _ in range(runs):
    began = time.perf_counter()
    worker = subprocess.Popen([vumo, "--transcribe-worker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    worker.stdin.write(frame({"Hello": {"list_devices": False}}))
    worker.stdin.flush()
    length = struct.unpack("<I", read_exactly(worker.stdout, 4))[0]
    read_exactly(worker.stdout, length + 4)
    starts.append((time.perf_counter() - began) * 1000)
    with open(f"/proc/{worker.pid}/maps") as maps:
        mapped = {line.split()[5] for line in maps if len(line.split()) >= 6 and ".so" in line.split()[5]}
    worker.stdin.close()
    worker.wait()

print(f"worker start (exec -> first answer) over {runs} runs: median {statistics.median(starts):.0f} ms, "
      f"fastest {min(starts):.0f} ms, slowest {max(starts):.0f} ms")
print(f"shared objects mapped by the worker: {len(mapped)}")
PY
