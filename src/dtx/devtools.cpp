/*
 * Finds a developer-tools service by dialing the known identifiers in order and starts a DTX
 * connection on the first stream that opens. An unavailable service moves the search on, while any
 * other dial error ends it at once.
 */
#include "dtx/devtools.h"

#include "base/log.h"
#include "dtx/dtx_protocol.h"

namespace tovrax::dtx {

Result<DtxConnectionPtr> dialDevToolsService(const Context& ctx, const DeviceHandle& handle, std::string_view identifier,
                                             const DtxOptions& opts) {
  // Checked first so that a handle without a dial function gives a distinct error instead of an
  // attempted call.
  if (!handle.dial) return fail(errNoServiceDialer);
  ServiceConnPtr conn = TRY(handle.Dial(ctx, identifier));
  return newDtxConnection(std::move(conn), opts);
}

Result<DevToolsConnectionPtr> connectDevTools(const Context& ctx, const DeviceHandle& handle, const DtxOptions& opts) {
  for (std::string_view id : protocol::kDevToolsServiceIdentifiers) {
    log::debug("dtx: dialing developer tools", {{"name", id}});
    auto conn = dialDevToolsService(ctx, handle, id, opts);
    if (conn) {
      log::debug("dtx: developer tools connected", {{"service", id}});
      return std::make_unique<DevToolsConnection>(std::move(*conn));
    }
    log::debug("dtx: developer tools dial failed", {{"name", id}, {"err", conn.error()}});
    if (!conn.error().is(errServiceUnavailable))
      return fail(wrap("open developer tools " + std::string(id), std::move(conn).error()));
  }
  const std::string& version = handle.Properties.ProductVersion;
  // Reached once no identifier was available. Both errors carry the same sentinel, so callers can
  // test for it alone; the tunnel hint is added only for major version 17 or later without a
  // tunnel.
  if (!handle.Tunnel && handle.Properties.MajorVersion() >= 17)
    return fail(Error(std::string(errDevToolsUnavailable.text) + " on " + handle.UDID + " (iOS " + version +
                          " needs a device tunnel)",
                      errDevToolsUnavailable));
  return fail(Error(std::string(errDevToolsUnavailable.text) + " on " + handle.UDID, errDevToolsUnavailable));
}

}  // namespace tovrax::dtx
