#pragma once
// The few socket calls the scripted patch server needs, one file per system
// (tcp_posix.cpp, tcp_win32.cpp). A socket is an integer here; -1 is none.

#include <cstddef>
#include <cstdint>

namespace morvane::test::tcp {

using Socket = std::intptr_t;
inline constexpr Socket no_socket = -1;

// A listening socket on 127.0.0.1 with an ephemeral port, written to `port`.
[[nodiscard]] Socket listen_loopback(int& port);
// The next connection; no_socket once the listener has been closed.
[[nodiscard]] Socket accept_one(Socket listener);
// Bytes received, 0 at the end of the stream, below 0 on an error.
[[nodiscard]] std::ptrdiff_t receive(Socket s, char* data, std::size_t size);
// Sends everything; false when the peer is gone. The bytes actually accepted
// by the system are added to `sent`.
bool send_all(Socket s, const char* data, std::size_t size, std::uint64_t& sent);
// Ends both directions, so a thread blocked on the socket returns.
void shut(Socket s);
void close(Socket s);

} // namespace morvane::test::tcp
