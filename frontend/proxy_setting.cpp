#include "frontend/proxy_setting.h"

#include <cstdint>
#include <cstdlib>

#include "store/proxy_settings.h"

ProxyFields LoadProxyFields(const std::string& root) {
  ProxyFields fields;
  std::string host;
  int32_t port = 0, flag = 0;
  if (ReadProxySettings(root, &host, &port, &flag) != 0) return fields;
  fields.host = host;
  fields.port = std::to_string(port);
  fields.use = flag;
  return fields;
}

int ApplyProxyFields(const std::string& root, const ProxyFields& fields) {
  const int32_t port = static_cast<int32_t>(std::atoi(fields.port.c_str()));
  SetProxy(fields.host, port, fields.use);
  return WriteProxySettings(root, fields.host, port, fields.use);
}
