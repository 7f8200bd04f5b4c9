#include "frontend/proxy_setting.h"

#include <cstdint>
#include <cstdlib>

#include "store/protected_storage.h"
#include "store/proxy_settings.h"

ProxyFields LoadProxyFields(const std::string& root) {
  ProxyFields fields;
  std::string host;
  int32_t port = 0, flag = 0;
  if (ReadProxySettings(root, &host, &port, &flag) != 0) return fields;
  fields.host = host;
  fields.port = std::to_string(port);
  fields.use = flag;
  ProxyCredentials stored;
  if (ReadProxyCredentials(root, &stored) == 0) fields.user = stored.user;
  WipeText(stored.password);
  return fields;
}

int ApplyProxyFields(const std::string& root, const ProxyFields& fields) {
  const int32_t port = static_cast<int32_t>(std::atoi(fields.port.c_str()));
  SetProxy(fields.host, port, fields.use);
  int rc = WriteProxySettings(root, fields.host, port, fields.use);
  ProxyCredentials stored;
  const int read = ReadProxyCredentials(root, &stored);
  if (rc == 0 && (read != 0 || stored.user != fields.user || !fields.password.empty())) {
    ProxyCredentials wanted{fields.user, fields.password.empty() && read == 0 && stored.user == fields.user ? stored.password : fields.password};
    rc = WriteProxyCredentials(root, wanted);
    WipeText(wanted.password);
  }
  WipeText(stored.password);
  ApplyProxyFallbacks(root, 0, fields.host, fields.use);
  return rc;
}
