#pragma once

#include <utility>

namespace torvik {

template <typename Signature>
class FunctionRef;

/// A parameter that takes any callable without copying it or allocating. It must not outlive the
/// call to which it is passed.
template <typename Result, typename... Parameters>
class FunctionRef<Result(Parameters...)> {
public:
    template <typename Callable>
    FunctionRef(const Callable& callable)
        : m_callable(&callable), m_invoke([](const void* erased, Parameters... values) -> Result {
              return (*static_cast<const Callable*>(erased))(std::forward<Parameters>(values)...);
          })
    {
    }

    Result operator()(Parameters... values) const
    {
        return m_invoke(m_callable, std::forward<Parameters>(values)...);
    }

private:
    const void* m_callable;
    Result (*m_invoke)(const void*, Parameters...);
};

} // namespace torvik
