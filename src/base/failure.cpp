/*
 * Raises a Failure as a Boost system_error that carries its code, its text and the given source
 * location.
 */
#include "base/failure.hpp"

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace onesite {

void throw_exception_from_error(const Failure& failure, const boost::source_location& where) {
  boost::throw_exception(boost::system::system_error(failure.code, failure.text), where);
}

}  // namespace onesite
