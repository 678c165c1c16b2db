"""A Dask scheduler and worker processes on 127.0.0.1, started and stopped here.

Each process is the `dask scheduler` / `dask worker` command run by this
interpreter, so the workers import the keldra installed beside it. Every
wait is bounded; should the test itself be killed, the scheduler still
shuts itself down when idle and each worker at the end of its lifetime
(one that has lost its scheduler would otherwise wait for it for good).
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HOST = "127.0.0.1"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0


def _dask(*args: str) -> list[str]:
    return [sys.executable, "-m", "dask", *args]


class LoopbackCluster:
    """Scheduler plus `workers` worker processes of `threads` threads each."""

    def __init__(self, folder: Path, workers: int = 2, threads: int = 2,
                 idle_timeout: str = "300s", lifetime: str = "900s"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.threads = threads
        self.lifetime = lifetime
        self.scheduler_file = self.folder / "scheduler.json"
        self.log = open(self.folder / "cluster.log", "ab")
        self.scheduler: subprocess.Popen | None = None
        self.workers: list[subprocess.Popen] = []
        try:
            self.scheduler = self._spawn(_dask(
                "scheduler", "--host", HOST, "--port", "0", "--no-dashboard",
                "--scheduler-file", str(self.scheduler_file),
                "--idle-timeout", idle_timeout))
            self.address = self._read_address()
            for _ in range(workers):
                self.add_worker()
            self.wait_for_workers(workers)
        except BaseException:
            self.stop()
            raise

    def _spawn(self, command: list[str]) -> subprocess.Popen:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                stderr=subprocess.STDOUT, cwd=self.folder)

    def _read_address(self) -> str:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.scheduler.poll() is not None:
                raise RuntimeError(f"scheduler exited; see {self.log.name}")
            try:
                return json.loads(self.scheduler_file.read_text())["address"]
            except (FileNotFoundError, ValueError, KeyError):
                time.sleep(0.05)
        raise TimeoutError(f"no scheduler address after {START_TIMEOUT} s")

    def add_worker(self) -> subprocess.Popen:
        """One worker process without a nanny: killing it loses it for good."""
        worker = self._spawn(_dask(
            "worker", self.address, "--host", HOST, "--no-nanny", "--no-dashboard",
            "--nthreads", str(self.threads), "--memory-limit", "0",
            "--death-timeout", "30s", "--lifetime", self.lifetime,
            "--local-directory", str(self.folder)))
        self.workers.append(worker)
        return worker

    def worker_count(self) -> int:
        from distributed import Client

        with Client(self.address, timeout=START_TIMEOUT) as client:
            return len(client.scheduler_info(n_workers=-1)["workers"])

    def wait_for_workers(self, count: int) -> None:
        from distributed import Client

        with Client(self.address, timeout=START_TIMEOUT) as client:
            client.wait_for_workers(count, timeout=START_TIMEOUT)

    def kill_worker(self, worker: subprocess.Popen) -> None:
        worker.send_signal(signal.SIGKILL)
        worker.wait(STOP_TIMEOUT)

    def stop(self) -> None:
        processes = [*self.workers, *([self.scheduler] if self.scheduler else [])]
        for process in processes:
            if process.poll() is None:
                process.terminate()
                process.send_signal(signal.SIGCONT)  # a stopped one sees the signal too
        deadline = time.monotonic() + STOP_TIMEOUT
        for process in processes:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(STOP_TIMEOUT)
        self.log.close()

    def __enter__(self) -> "LoopbackCluster":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


if __name__ == "__main__":  # a quick manual check: start, report, stop
    import tempfile

    with tempfile.TemporaryDirectory() as folder, LoopbackCluster(Path(folder)) as cluster:
        print(cluster.address, cluster.worker_count(), "workers", os.getpid())
