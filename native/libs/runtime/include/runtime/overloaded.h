// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace vk::runtime {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace vk::runtime
