"""What the process tests and the run scenario share: paths of the built programs, plain gRPC
calls by method path, waiting, and child processes whose output goes to a file."""
import os
import subprocess
import time

BUILD_DIR = os.environ.get("WM_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOCKET_DIR = "/Library/Application Support/Wendmere Client/"


def binary(*parts):
    return os.path.join(BUILD_DIR, *parts)


def unary(channel, path, request, response_type, metadata=None, compression=None, timeout=30):
    """Calls one unary method by path; returns (response, call) or raises grpc.RpcError."""
    method = channel.unary_unary(
        path,
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=response_type.FromString,
    )
    return method.with_call(request, metadata=metadata, compression=compression, timeout=timeout)


def raw_unary(channel, path, payload: bytes, timeout=30):
    """Sends raw message bytes to a method path; returns the raw response bytes."""
    method = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
    return method(payload, timeout=timeout)


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Process:
    """A child process whose output goes to a file; stopped when the test ends."""

    def __init__(self, args, log_path, env=None, preexec_fn=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env or os.environ.copy(), preexec_fn=preexec_fn)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
