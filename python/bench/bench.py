"""The Python package's speed, measured in-process (median of runs, seconds), printed as
`name seconds` lines for run-benchmark.sh to set beside phaser-render's whole-process times.
Usage: bench.py WORK_DIR CORE_COST_PROGRAM RUNS"""
import glob
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np
import soundfile

import phaser_filter
import phaser_filter.dask


def median_time(action, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def say(name, seconds):
    print(f"{name} {seconds:.4f}", flush=True)


def main(work, core_cost, runs):
    for length in ("1min", "10min"):
        audio = np.ascontiguousarray(soundfile.read(os.path.join(work, f"{length}.wav"), dtype="float32")[0].T)
        n = runs if length == "1min" else max(3, runs // 2)
        say(f"core {length}", float(subprocess.check_output([core_cost, str(audio.shape[1]), str(n)])))
        for jobs in (1, None):
            say(f"process {length} jobs {jobs or 'all'}",
                median_time(lambda: phaser_filter.process(audio, 44100, jobs=jobs), n))

    minute = np.ascontiguousarray(soundfile.read(os.path.join(work, "1min.wav"), dtype="float32")[0].T)
    arrays = [minute.copy() for _ in range(4)]
    say("one thread, one array", median_time(lambda: phaser_filter.process(minute, 44100, jobs=1), runs))

    def four_threads():
        threads = [threading.Thread(target=phaser_filter.process, args=(a, 44100), kwargs=dict(jobs=1)) for a in arrays]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    say("four threads, four arrays", median_time(four_threads, runs))

    import distributed

    files = sorted(glob.glob(os.path.join(work, "files", "*.wav")))
    with distributed.LocalCluster(n_workers=os.cpu_count(), threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        out = os.path.join(work, "out-dask")
        phaser_filter.dask.render_files(files, out, client=client)  # the workers warmed up: imports, first files
        say("render_files", median_time(lambda: phaser_filter.dask.render_files(files, out, client=client), runs))

        def empty_tasks():  # Dask's own cost for as many tasks
            tasks = client.map(abs, range(len(files)), pure=False)
            distributed.wait(tasks)
            client.gather(tasks)

        say("empty tasks", median_time(empty_tasks, runs))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
