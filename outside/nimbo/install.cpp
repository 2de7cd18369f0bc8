// Fixture::install: the registry overrides that point the system's CAP session at the stand-in.
#include "outside/nimbo/fixture.h"
#include "platform/registry/app_profile.h"

namespace outside::nimbo {

platform::Result<void> Fixture::install(std::string_view company, std::string_view product, uint16_t port) {
  if (company.empty() || product.empty() || port == 0) {
    return platform::Error(platform::errc::kBadParameter,
                           "nimbo install: needs a company, a product and a port (got '" + std::string(company) +
                               "', '" + std::string(product) + "', " + std::to_string(port) + ")");
  }
  // The store must open first, because its settings supply the URI ("/cap" when unset), so the
  // client asks for the path the server routes.
  RETURN_IF_ERROR(status());
  ASSIGN_OR_RETURN(std::string uri, settings().get(kSettingUri, "/cap"));
  platform::fw::AppProfile profile;
  profile.setRegistryKey(company, product);
  RETURN_IF_ERROR(profile.writeString("Connection", "Server URL", "127.0.0.1"));
  RETURN_IF_ERROR(profile.writeString("Connection", "Port", std::to_string(port)));
  RETURN_IF_ERROR(profile.writeString("Connection", "URI", uri));
  // The keys are written in order and the first failure returns at once; keys already written stay
  // written.
  return profile.writeInt("Connection", "SecureSession", 0);
}

}  // namespace outside::nimbo
