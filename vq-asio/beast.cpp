// The one translation unit that holds Beast's implementation (WebSocket handshake and framing).
#include <boost/beast/src.hpp>
