// One visitor made of several lambdas, for std::visit.
#pragma once

namespace swarmkeep {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Clang 16 does not deduce an aggregate's arguments without this.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace swarmkeep
