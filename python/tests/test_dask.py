"""A batch on a local Dask cluster of two worker processes (loopback only): every output
byte for byte as phaser-render --output-dir writes it; a bad file, or a worker that dies,
reported, the batch going on."""
import os
import time

import dask
import pytest
import soundfile

from conftest import noise, run_tool, tool_flags

distributed = pytest.importorskip("distributed")
import phaser_filter.dask  # noqa: E402

SETTINGS = dict(feedback=0.7, rate=3.0, mix=0.6)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_batch_equals_phaser_render_output_dir(phaser_render, tmp_path, client):
    inputs = []
    for n, (subtype, channels) in enumerate([("PCM_16", 2), ("FLOAT", 1), ("PCM_24", 2), ("DOUBLE", 2)]):
        path = tmp_path / "in" / f"take{n}.wav"
        path.parent.mkdir(exist_ok=True)
        soundfile.write(path, noise(channels, 5000 + 1000 * n, seed=n).T, 44100, subtype=subtype)
        inputs.append(str(path))
    broken = tmp_path / "in" / "broken.wav"
    broken.write_bytes(b"RIFF, but no audio")
    elsewhere = tmp_path / "other" / "take0.wav"  # the same name as an earlier input
    elsewhere.parent.mkdir()
    elsewhere.write_bytes((tmp_path / "in" / "take0.wav").read_bytes())

    report = phaser_filter.dask.render_files(inputs + [str(broken), str(elsewhere)], tmp_path / "ours",
                                             client=client, **SETTINGS)
    run_tool(phaser_render, *inputs, "--output-dir", str(tmp_path / "theirs"), *tool_flags(SETTINGS))

    assert [r["input"] for r in report] == inputs + [str(broken), str(elsewhere)]
    for n, (entry, path) in enumerate(zip(report, inputs)):
        name = os.path.basename(path)
        assert entry["error"] is None and entry["frames"] == 5000 + 1000 * n
        assert entry["output"] == str(tmp_path / "ours" / name)
        assert (tmp_path / "ours" / name).read_bytes() == (tmp_path / "theirs" / name).read_bytes(), name
    assert "broken.wav" in report[-2]["error"]
    assert "written to the same file" in report[-1]["error"]
    assert sorted(os.listdir(tmp_path / "ours")) == sorted(os.path.basename(p) for p in inputs)


def test_a_file_split_among_a_task_s_threads_keeps_the_bytes(phaser_render, tmp_path, client):
    # Two segments of the parallel render and one frame more: no multiple of anything.
    source = tmp_path / "long.wav"
    soundfile.write(source, noise(2, 2 * 65_536 + 1, 0.9).T, 44100, subtype="PCM_24")
    (entry,) = phaser_filter.dask.render_files([source], tmp_path / "ours", client=client, jobs=2, **SETTINGS)
    run_tool(phaser_render, str(source), str(tmp_path / "theirs.wav"), "--jobs", "1", *tool_flags(SETTINGS))
    assert entry["error"] is None and entry["frames"] == 2 * 65_536 + 1
    assert (tmp_path / "ours" / "long.wav").read_bytes() == (tmp_path / "theirs.wav").read_bytes()


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
def test_an_input_in_the_output_folder_is_never_written_over(tmp_path, client, order):
    # Another input of the same name would be written where it lies, whichever comes first.
    inputs = [tmp_path / "in" / "take.wav", tmp_path / "out" / "take.wav"]
    for n, path in enumerate(inputs):
        path.parent.mkdir()
        soundfile.write(path, noise(2, 1000 * (n + 1), seed=n).T, 44100, subtype="PCM_16")
    kept = [path.read_bytes() for path in inputs]
    report = phaser_filter.dask.render_files([inputs[n] for n in order], tmp_path / "out", client=client)
    assert [path.read_bytes() for path in inputs] == kept
    by_input = {entry["input"]: entry["error"] for entry in report}
    assert by_input[str(inputs[0])] == f"its output, {inputs[1]}, is another input"
    assert by_input[str(inputs[1])] == f"the input and the output are the same file ('{inputs[1]}')"
    assert sorted(os.listdir(tmp_path / "out")) == ["take.wav"]


def test_the_client_in_use_by_default(tmp_path, client):
    source = tmp_path / "one.wav"
    soundfile.write(source, noise(1, 100).T, 8000)
    with client.as_current():
        (entry,) = phaser_filter.dask.render_files([source], tmp_path / "out")
    assert entry["error"] is None and entry["frames"] == 100
    assert phaser_filter.dask.render_files([], tmp_path / "none", client=client) == []
    with pytest.raises(TypeError, match="no setting 'speed'"):
        phaser_filter.dask.render_files([source], tmp_path / "out", client=client, speed=2)


def test_a_worker_that_dies_fails_its_file_alone_and_leaves_nothing_of_it(tmp_path):
    # One worker, so that the first file's result lies on it when the second file kills it;
    # the scheduler gives up on a task at the first worker it kills.
    inputs = []
    for n in range(2):
        inputs.append(str(tmp_path / f"take{n}.wav"))
        soundfile.write(inputs[-1], noise(2, 3000, seed=n).T, 44100, subtype="PCM_16")

    def kill_the_worker_on_take1():
        import phaser_filter.dask as on_worker
        render = on_worker.process_file

        def render_or_die(input, *args, **kwargs):
            if not input.endswith("take1.wav"):
                return render(input, *args, **kwargs)
            # Only once the scheduler holds the first file's result: the worker tells it
            # in batches, and dying first would fail that file, though written, too.
            with distributed.worker_client() as scheduler:
                while not scheduler.run_on_scheduler(
                        lambda dask_scheduler: any(t.state == "memory" for t in dask_scheduler.tasks.values())):
                    time.sleep(0.01)
            soundfile.SoundFile.write = lambda *args: os._exit(1)  # part way through writing it
            return render(input, *args, **kwargs)
        on_worker.process_file = render_or_die

    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        client.run(kill_the_worker_on_take1)
        first, second = phaser_filter.dask.render_files(inputs, tmp_path / "out", client=client)

    assert first["error"] is None and first["frames"] == 3000
    assert second["error"].startswith("KilledWorker: ") and "died" in second["error"] and second["frames"] == 0
    assert os.listdir(tmp_path / "out") == ["take0.wav"]  # nor the part of take1 written
