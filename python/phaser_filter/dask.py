"""Batches of files on a dask.distributed cluster: one task per file, each rendered on a
worker by the compiled package, with the same bytes as phaser-render writes.

    from distributed import Client
    import phaser_filter.dask
    report = phaser_filter.dask.render_files(paths, "out/", client=Client("tcp://scheduler:8786"))
"""
import os

import numpy as np

from ._phaser import Phaser
from .files import process_file


def render_files(inputs, output_dir, client=None, *, jobs=1, **settings):
    """Renders every input file into `output_dir` under its own name through a phaser with
    `settings`, one task per file on the workers of `client` (by default the client in
    use, from distributed.get_client()). Each task uses `jobs` threads (1: the files run
    side by side, one per worker thread). A file that fails is reported and the batch goes
    on. Paths are as the workers see them (on a real cluster: absolute, on storage they
    share). Returns one dict per input, in order: input, output, frames, peak (the largest
    magnitude computed, full scale 1.0), clipped (samples the output format saturated),
    error (None, or what went wrong)."""
    from distributed import as_completed, get_client

    if client is None:
        client = get_client()
    # Settings and jobs that no file could take fail here, once, not in every task.
    Phaser(**settings)(np.zeros(0, np.float32), 44100, jobs=jobs)
    inputs = [os.fspath(path) for path in inputs]
    output_dir = os.fspath(output_dir)
    outputs = [os.path.join(output_dir, os.path.basename(path)) for path in inputs]
    reports = [_report(i, o) for i, o in zip(inputs, outputs)]
    unique, first_with = [], {}
    for n, output in enumerate(outputs):
        earlier = first_with.setdefault(output, n)
        if earlier < n:
            reports[n]["error"] = f"{inputs[earlier]} is written to the same file, {output}"
        else:
            unique.append(n)
    if not unique:
        return reports
    tasks = client.map(_render_one, [inputs[n] for n in unique], [outputs[n] for n in unique], jobs=jobs,
                       settings=settings, pure=False)
    # Each outcome is taken as its task ends: a result kept on a worker that dies
    # later would be lost, and its task, though done, would be running again.
    outcomes = {task.key: _outcome(task) for task in as_completed(tasks)}
    for n, task in zip(unique, tasks):
        reports[n].update(outcomes[task.key])
    return reports


def _outcome(task):
    """A task's figures, or what stopped it: its own error, the death of every worker that
    ran it, or a cancellation. Its figures, fetched as it ends, are waited for from the
    task run again if their worker died before they were fetched."""
    try:
        return task.result()
    except Exception as error:  # a cancellation too
        return dict(error=f"{type(error).__name__}: {error}")


def _report(input, output):
    return dict(input=input, output=output, frames=0, peak=0.0, clipped=0, error=None)


def _render_one(input, output, jobs, settings):
    """One file, on a worker: its figures, or what went wrong."""
    try:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)  # where the worker sees it
        found = process_file(input, output, jobs=jobs, **settings)
        return dict(frames=found["frames"], peak=found["peak"], clipped=found["clipped"])
    except Exception as error:
        return dict(error=f"{type(error).__name__}: {error}")
