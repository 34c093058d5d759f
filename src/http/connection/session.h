// One connection's life, from its accept to its close: the session reads each
// request (RequestReader, ReadClock), has it decided on its header
// (HeaderAdmission), reads its body, hands it to its handler (on the I/O
// thread or the work pool), writes the answer (AnswerOut, StreamOut,
// WriteClock) and reads the next, or ends the connection (Closing).
// Keep-alive and pipelined requests are answered in order: the connection
// reads nothing more until an answer is written.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "http/connection/serving.h"

namespace http {

// Serves an accepted connection of the party on the I/O context of its
// socket (the one thread that runs that context), over TLS when tls is given.
// A connection the table refused (refusal other than kTaken) is answered at
// once, before any request of it is read (429 when its party holds its own
// share, 503 when every place is held), and lingers to its close.
void StartSession(Serving& serving, boost::asio::ip::tcp::socket socket, std::string remote,
                  const ConnectionTable::Party& party, boost::asio::ssl::context* tls,
                  ConnectionTable::Verdict refusal = ConnectionTable::Verdict::kTaken);

}  // namespace http
