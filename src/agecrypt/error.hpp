#pragma once
/// The one failure type of the age module.
#include <stdexcept>
#include <string>

namespace zarn::agecrypt {

/// Any failure to read a key or to encrypt or decrypt an age file; what() is the message.
class AgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zarn::agecrypt
