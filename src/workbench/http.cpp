/*
 * Runs one web request by translating this module's client and request structs into those of the
 * net layer, and its failures back into the error kinds callers here match on. The URL and
 * encoding helpers pass straight through to that layer.
 */
#include "workbench/http.h"

#include "net/http.h"

namespace tovrax::workbench {

std::string HttpReply::header(std::string_view name) const {
  // The case-insensitive search lives in net::Head, so the headers are copied into a temporary
  // one.
  net::Head h;
  h.headers = headers;
  return h.header(name);
}

bool isHttpsUrl(std::string_view url) { return net::isHttps(url); }

std::string formEncode(std::string_view s) { return net::formEncode(s); }

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  return net::formEncode(values);
}

Result<HttpReply> httpExchange(const HttpClient& client, const HttpRequest& request) {
  // Checked before anything is sent.
  if (client.httpsOnly && !isHttpsUrl(request.url))
    return fail(Error("http: refusing a non-https address", errTransport));
  net::Options o;
  o.timeout = client.timeout;
  o.maxRedirects = client.maxRedirects;
  o.caFile = client.caFile;
  o.maxBody = client.maxBody;
  o.gzip = client.decodeContent;
  net::Request r;
  r.method = request.method;
  r.url = request.url;
  r.headers = request.headers;
  r.cookies = request.cookies;
  r.body = request.body;
  r.hasBody = request.hasBody;
  // The background context is not cancelled from here; the timeout in the options is what bounds
  // the exchange.
  auto got = net::fetch(Context::background(), o, r);
  if (!got) {
    const net::NetError* ne = net::netError(got.error());
    if (!ne) return fail(got.error());
    switch (ne->kind) {
      case net::Failure::tooLarge:
        return fail(Error("http: answer body larger than " + std::to_string(client.maxBody) + " bytes", errBodyTooLarge));
      default:
        // Nothing came back at all: a transport failure; else the body could not be read whole.
        if (ne->status == 0) return fail(Error("http: " + got.error().text(), errTransport));
        // Carries no errTransport, since a status did arrive: callers can tell a broken answer
        // from none.
        return fail(Error("http: reading the answer: " + got.error().text()));
    }
  }
  HttpReply reply;
  reply.status = got->status();
  reply.headers = std::move(got->head.headers);
  reply.body = std::move(got->body);
  return reply;
}

}  // namespace tovrax::workbench
