"""The framework layer of our servers as an independent client sees it, and our message bytes
as Python's protobuf reads them."""
import grpc
import pytest

import tessel_plugins_pb2 as tp
import message_broker_pb2 as mb
from conftest import binary, unary, raw_unary, wait_for

ADDRESS = "127.0.0.1:50071"
LIMIT = 4 * 1024 * 1024


@pytest.fixture
def channel(spawn):
    server = spawn([binary("tests", "stub_server"), ADDRESS], name="stub_server")
    wait_for(lambda: "listening" in server.output(), what="stub server")
    options = [("grpc.max_send_message_length", 2 * LIMIT)]
    with grpc.insecure_channel(ADDRESS, options=options) as ch:
        yield ch


def initialize_of_size(total):
    """An InitializeRequest whose encoding is exactly `total` bytes."""
    for value_len in range(total, 0, -1):
        msg = tp.InitializeRequest()
        msg.configuration_json.value = b"x" * value_len
        size = msg.ByteSize()
        if size == total:
            return msg
        if size < total:
            value_len += total - size
            msg.configuration_json.value = b"x" * value_len
            assert msg.ByteSize() == total
            return msg
    raise AssertionError("unreachable")


def test_unknown_paths_are_unimplemented(channel):
    for path in ["/tessel.plugins.Lifecycle/initialize", "/tessel.plugins.Lifecycle/Initialize/",
                 "/tessel.plugins.Lifecycle/Nope", "/other.Service/Heartbeat"]:
        with pytest.raises(grpc.RpcError) as err:
            raw_unary(channel, path, b"")
        assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED, path


def test_heartbeat_reply_bytes(channel):
    assert raw_unary(channel, "/tessel.plugins.Lifecycle/Heartbeat", b"") == b"\x10\x01"


def test_compressed_request_is_refused(channel):
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "/tessel.plugins.Lifecycle/Heartbeat", tp.HeartbeatRequest(),
              tp.HeartbeatResponse, compression=grpc.Compression.Gzip)
    assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert "gzip" in err.value.details()


def test_message_size_limit(channel):
    at_limit = initialize_of_size(LIMIT)
    response, _ = unary(channel, "/tessel.plugins.Lifecycle/Initialize", at_limit,
                        tp.InitializeResponse)
    assert response.status_code == 200
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "/tessel.plugins.Lifecycle/Initialize", initialize_of_size(LIMIT + 1),
              tp.InitializeResponse)
    # gRPC C++ reports an over-long message as RESOURCE_EXHAUSTED.
    assert err.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED


def test_python_reads_our_bytes():
    # The same byte forms the C++ table test pins down, read back by an independent decoder.
    r = tp.HeartbeatResponse.FromString(b"\x10\x01")
    assert (r.plugin_state, r.status, r.HasField("plugin_connection_status")) == (0, 1, False)
    text = "Network manager successfully processed the request"
    r = tp.InitializeResponse.FromString(b"\x08\xc8\x01\x12\x32" + text.encode())
    assert (r.status_code, r.message) == (200, text)
    r = tp.ShutdownResponse.FromString(b"\x12\x00")
    assert r.HasField("message") and r.message == ""
    r = tp.ActivateResponse.FromString(b"\x1a\x00")
    assert r.HasField("plugin_connection_status")
    assert r.plugin_connection_status.WhichOneof("plugin_status") is None
    r = tp.InitializeResponse.FromString(b"\x08" + b"\xff" * 9 + b"\x01")
    assert r.status_code == -1
    p = mb.MessageResponsePayload.FromString(b"\x2a\x03\x08\x90\x03")
    assert p.HasField("error_info") and p.error_info.error_code == 400
