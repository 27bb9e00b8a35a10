"""Batches of files on a dask.distributed cluster: one task per file, each rendered on a
worker by the compiled package, with the same bytes as phaser-render writes.

    from distributed import Client
    import phaser_filter.dask
    report = phaser_filter.dask.render_files(paths, "out/", client=Client("tcp://scheduler:8786"))
"""
import os

import numpy as np

from ._phaser import Phaser
from .files import process_file, remove_part_written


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
    unique = _one_input_per_output(inputs, outputs, reports)
    if not unique:
        return reports
    tasks = client.map(_render_one, [inputs[n] for n in unique], [outputs[n] for n in unique], jobs=jobs,
                       settings=settings, pure=False)
    # Each outcome is taken as its task ends: a result kept on a worker that dies
    # later would be lost, and its task, though done, would be running again. The
    # figures of the tasks ended together come in one request; those lost with
    # their worker before it are waited for from the task run again.
    output_of = {task.key: outputs[n] for n, task in zip(unique, tasks)}
    outcomes = {}
    for ended in as_completed(tasks).batches():
        figures = client.gather({task.key: task for task in ended}, errors="skip")
        for task in ended:
            outcomes[task.key] = figures[task.key] or _failure(task, output_of[task.key])
    for n, task in zip(unique, tasks):
        reports[n].update(outcomes[task.key])
    return reports


def _failure(task, output):
    """What stopped a task: its own error, the death of every worker that ran it, or a
    cancellation; and nothing left of `output` part-written."""
    try:
        error = task.exception()
    except Exception as cancelled:  # a cancelled task has no exception of its own
        error = cancelled
    remove_part_written(output)
    return dict(error=f"{type(error).__name__}: {error}")


def _one_input_per_output(inputs, outputs, reports):
    """The inputs to render: of several written to one file, the first, unless one of
    them lies there (in the output folder), which none may then write over. The others'
    reports say why not."""
    by_output = {}
    for n, output in enumerate(outputs):
        by_output.setdefault(output, []).append(n)
    unique = []
    for output, sharing in by_output.items():
        lying_there = [n for n in sharing if _same_path(inputs[n], output)]
        for n in sharing:
            if n in lying_there:
                reports[n]["error"] = f"the input and the output are the same file ('{output}')"
            elif lying_there:
                reports[n]["error"] = f"its output, {output}, is another input"
            elif n != sharing[0]:
                reports[n]["error"] = f"{inputs[sharing[0]]} is written to the same file, {output}"
            else:
                unique.append(n)
    return sorted(unique)


def _same_path(input, output):
    """Whether `output` names `input`'s file, as the client sees them, else as written."""
    try:
        return os.path.samefile(input, output)
    except OSError:
        return os.path.abspath(input) == os.path.abspath(output)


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
