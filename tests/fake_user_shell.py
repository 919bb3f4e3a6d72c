"""A fake per-user shell in Python's grpcio, the independent peer of the desktop side: serves
both stream methods on one Unix socket, records each stream's method and metadata (in arrival
order) and its first request as a JSON line, then ends the stream.

    fake_user_shell.py SOCKET_PATH RECORD_FILE
"""
import json
import os
import signal
import sys
import threading

import grpc

METHODS = ("/tessel.shell.UserInterface/ShellCommunicationChannel",
           "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel")


def main():
    socket_path, record_path = sys.argv[1], sys.argv[2]
    lock = threading.Lock()

    def stream(request_iterator, context):
        first = next(request_iterator, None)
        with lock, open(record_path, "a") as out:
            out.write(json.dumps({
                "metadata": [[k, v] for k, v in context.invocation_metadata()],
                "first_request_hex": first.hex() if first is not None else None,
            }) + "\n")
        return iter(())

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method not in METHODS:
                return None
            with lock, open(record_path, "a") as out:
                out.write(json.dumps({"method": details.method}) + "\n")
            return grpc.stream_stream_rpc_method_handler(stream)

    serve(socket_path, Handler())


def serve(socket_path, handler, threads=4):
    """Serves `handler` on the Unix socket until SIGTERM; says "listening" once it does."""
    server = grpc.server(__import__("concurrent.futures").futures.ThreadPoolExecutor(threads))
    server.add_generic_rpc_handlers([handler])
    server.add_insecure_port("unix:" + socket_path)
    server.start()
    # Any local user may connect; the client decides whom it trusts.
    os.chmod(socket_path, 0o777)
    print("listening", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    server.stop(0)


if __name__ == "__main__":
    main()
