// The request as handlers see it, made from its header (the body comes later).
#pragma once

#include <string_view>

#include "http/connection/request_reader.h"
#include "http/request.h"

namespace http {

void FillRequestHead(Request& request, const RequestReader::Message& msg, std::string_view remote);

}  // namespace http
