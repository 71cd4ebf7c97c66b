// The builder's run() on this backend: the portable library declares it, the backend defines it.

#include "shell/backend.hpp"

namespace norvo::shell {

Result<int> Builder::run(AppConfig config) {
  if (!access_) return err("no access check registered: built-in calls would pass unchecked");
  return detail::run_backend(*this, std::move(config));
}

}  // namespace norvo::shell
