// Delivery of viewer messages to the browser viewer on the local machine.
//
// Fire and forget: one WebSocket connection per message, one text frame,
// nothing read back. A failed delivery is printed as one "Error: " line and
// never raised, so a viewer that is not running cannot stop a build.
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"

namespace {

using namespace pg;

constexpr const char *viewer_url = "ws://127.0.0.1:7777";

// A listener that accepts the TCP connection but never finishes the
// handshake would otherwise hold the caller (in watch mode: every rebuild)
// for ever.
constexpr double connect_timeout_seconds = 5.0;

nb::object send_message(Call &call) {
    nb::handle message = call[0];
    nb::object connection;
    try_finally(
        [&] {
            try_except(
                [&] {
                    nb::object websocket = call.g("websocket");
                    connection = websocket.attr("create_connection")(text(viewer_url),
                                                                     "timeout"_a = connect_timeout_seconds);
                    nb::object payload = message.attr("model_dump_json")();
                    connection.attr("send")(payload);
                },
                [&](nb::python_error &e) { py::print(concat(text("Error: "), str(e.value()))); });
        },
        [&] {
            if (connection.is_valid())
                connection.attr("close")();
        });
    return nb::none();
}

} // namespace

PG_MODULE(communication, m) {
    m.import_as("websocket", "websocket");
    m.from_import("plantegra.models", {"Message"});
    m.def({.name = "send_message",
           .params = {arg("message", lookup(m.dict(), "Message"))},
           .return_annotation = nb::none(),
           .impl = send_message});
}
