#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace pillar::httpserver {

// Beast's request parser, except that a header field longer than a parsed head can store fails as over the
// head's limit (`http::error::header_limit`, answered with 431) instead of throwing out of the I/O loop: a
// single header line of 64 KiB, far below any head limit, would otherwise leave the client without an
// answer, or end the process.
template <class Body>
class RequestParser final : public boost::beast::http::request_parser<Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    // The parsed head keeps a field's name and value lengths, each with two bytes more, in 16 bits.
    constexpr size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace pillar::httpserver
