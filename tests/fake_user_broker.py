"""A raw per-user broker in Python's grpcio, without the contract's code: serves ReceiveChannel on
a Unix socket, sends every stream the given frames (hex) and keeps the call open until the
client ends it; records each stream's opening (monotonic time, metadata) as a JSON line.

    fake_user_broker.py SOCKET_PATH RECORD_FILE [HEX ...]
"""
import json
import sys
import threading
import time

import grpc

from fake_user_shell import serve

METHOD = "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel"


def main():
    socket_path, record_path, frames = sys.argv[1], sys.argv[2], sys.argv[3:]
    lock = threading.Lock()

    def stream(request_iterator, context):
        with lock, open(record_path, "a") as out:
            out.write(json.dumps({
                "opened": time.monotonic(),
                "metadata": [[k, v] for k, v in context.invocation_metadata()],
            }) + "\n")
        for frame in frames:
            yield bytes.fromhex(frame)
        # Open until the client goes: its requests end or the call is cancelled.
        for _ in request_iterator:
            pass

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method != METHOD:
                return None
            return grpc.stream_stream_rpc_method_handler(stream)

    serve(socket_path, Handler(), threads=8)


if __name__ == "__main__":
    main()
