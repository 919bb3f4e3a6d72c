"""The user-interface contract's bytes as Python's protobuf writes and reads them: the same
vectors the C++ side is held to."""
import pytest
from google.protobuf.message import DecodeError

import tessel_shell_ui_pb2 as ui
import tessel_user_message_broker_pb2 as ub
import tessel_user_shell_pb2 as us


def request(**fields):
    msg = ui.ShellCommunicationChannelRequest()
    for name, value in fields.items():
        if name == "metadata":
            msg.metadata.CopyFrom(value)
        else:
            getattr(msg, name).SetInParent()
    return msg


@pytest.mark.parametrize("msg,wire", [
    (ui.ShellCommunicationChannelRequest(), b""),
    (request(heartbeat=1), b"\x32\x00"),
    (request(auth_status_request=1), b"\x3a\x00"),
    (request(local_config_auth_initiate_request=1), b"\x52\x00"),
    (request(archive_generate_initiate_message=1), b"\x22\x00"),
    (ui.PluginMetadata(plugin_auth_token=""), b"\x0a\x00"),
    (request(metadata=ui.PluginMetadata(plugin_auth_token="")), b"\x0a\x02\x0a\x00"),
    (ui.ShellCommunicationChannelRequest(
        metadata=ui.PluginMetadata(plugin_auth_token="1", plugin_id="p", user_id=""),
        connection_status_request=ui.ConnectionStatusRequest()),
     b"\x0a\x08\x0a\x011\x12\x01p\x1a\x00\x12\x00"),
    (ui.ShellCommunicationChannelRequest(
        auth_initiate_response=ui.AuthInitiateResponse(org_identifier="ab")),
     b"\x2a\x04\x0a\x02ab"),
    (ub.ReceiveChannelClientMessage(synchronous_message_response=ub.SynchronousMessageResponse(
        message_response_payload=ub.MessageResponsePayload(error_info=ub.ErrorInfo()))),
     b"\x1a\x04\x12\x02\x2a\x00"),
    (ub.ErrorInfo(error_code=400), b"\x08\x90\x03"),
    (ub.SynchronousMessageResponse(message_id="m"), b"\x0a\x01m"),
    # The tray's replies to the per-user broker: a success and a 400 without a message id.
    (ub.ReceiveChannelClientMessage(synchronous_message_response=ub.SynchronousMessageResponse(
        message_id="m", message_response_payload=ub.MessageResponsePayload(
            version="1.0", type="NOTIFICATION"))),
     b"\x1a\x18\x0a\x01m\x12\x13\x0a\x031.0\x12\x0cNOTIFICATION"),
    (ub.ReceiveChannelClientMessage(synchronous_message_response=ub.SynchronousMessageResponse(
        message_response_payload=ub.MessageResponsePayload(
            version="1.0", type="UNKNOWN",
            error_info=ub.ErrorInfo(error_code=400, error_message="x")))),
     b"\x1a\x18\x12\x16\x0a\x031.0\x12\x07UNKNOWN\x2a\x06\x08\x90\x03\x12\x01x"),
])
def test_python_writes_the_same_bytes(msg, wire):
    assert msg.SerializeToString() == wire


def test_python_reads_like_the_programs():
    both = ui.ShellCommunicationChannelResponse.FromString(
        b"\x32\x02\x0a\x00\x3a\x02\x08\x01")
    assert both.WhichOneof("response") == "error_message"
    assert ui.ShellCommunicationChannelResponse.FromString(b"\x4a\x00").WhichOneof(
        "response") is None
    status = ui.ShellCommunicationChannelResponse.FromString(b"\x2a\x02\x08\x09")
    assert status.auth_status_response.status == 9
    archive = ui.ShellCommunicationChannelResponse.FromString(b"\x1a\x02\x12\x00")
    assert archive.archive_generate_status_message.HasField("archive_path")
    assert not us.PluginTokenResponse.FromString(b"\x0a\x01t").HasField("token_expiration")
    assert ub.ReceiveChannelServerMessage.FromString(b"\x1a\x00").WhichOneof(
        "server_message") is None
    assert len(ub.ErrorInfo(error_code=-1).SerializeToString()) == 11
    no_metadata = ub.ReceiveChannelServerMessage.FromString(b"\x22\x02\x12\x00")
    assert not no_metadata.synchronous_message.HasField("tmb_metadata")
    assert no_metadata.synchronous_message.HasField("message_payload")
    no_payload = ub.ReceiveChannelServerMessage.FromString(b"\x22\x02\x0a\x00")
    assert not no_payload.synchronous_message.HasField("message_payload")
    with pytest.raises(DecodeError):
        ub.ReceiveChannelServerMessage.FromString(b"\x22\x05\x0a\x03\x1a\x01\xff")
    with pytest.raises(DecodeError):
        ui.ShellCommunicationChannelResponse.FromString(b"\x32\x03\x0a\x01\xff")
