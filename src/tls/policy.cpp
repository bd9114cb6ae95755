// Being written.
#include "tls/policy.hpp"
