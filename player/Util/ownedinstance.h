#pragma once

#include <atomic>

// The one object of type T that the application made, for the few places
// that must reach a service without being handed it (the services' static
// instance() accessors). The owner registers the object for its lifetime;
// before and after, get() is null. Nothing is ever created here.
template<typename T>
class OwnedInstance final
{
public:
    OwnedInstance() = delete;

    static T *get() { return s_object.load(std::memory_order_acquire); }

    // Registers object until it goes out of scope.
    class Registration final
    {
    public:
        explicit Registration(T *object)
            : _object(object)
        {
            s_object.store(object, std::memory_order_release);
        }
        ~Registration()
        {
            T *expected = _object;
            s_object.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        }
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;

    private:
        T *const _object;
    };

private:
    static inline std::atomic<T *> s_object { nullptr };
};
