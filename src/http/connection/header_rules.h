// What a request header must say for the connection to read on: how its body
// is framed, and whether anything after it may be read as a request.
#pragma once

#include <string_view>

#include "http/connection/request_reader.h"

namespace http {

// Why the header may not be read on, empty when it may: it needs one Host
// (none only in HTTP/1.0) with a value a host may have, no field folded
// onto a next line, and a body framed as below. A request failing any of
// these is answered 400, the cause (a fixed text, never what the client
// sent) in the answer's body.
std::string_view HeaderRefusal(const RequestReader& reader);

// A body framed by anything but one "chunked" coding is refused: the parser
// would take "chunked, gzip" or "identity" as a body-less request and read
// the body as the next request, and no other coding is decoded here.
// HTTP/1.0 requests have no transfer codings: the field is not checked, a
// chunked body is decoded, and the connection closes after the answer (see
// KeepsConnection).
bool FramingOk(const RequestReader::Message& req, bool chunked);

// Whether the connection may carry another request after this one. An
// HTTP/1.0 request that names a transfer coding is framed as its peer may
// not have meant (a body it sent coded may follow unread), so nothing after
// it is read as a request.
bool KeepsConnection(const RequestReader::Message& req);

}  // namespace http
