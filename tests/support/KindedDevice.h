#pragma once

#include "KRVNModel/KRVNRendererDevice.h"

#include <memory>

namespace tavtest {

// A plain device record that answers the given renderer kind (mrType), as a family's
// device would.
inline std::shared_ptr<KRVNRendererDevice> deviceOfKind(KRVNMediaRendererType kind)
{
    class Kinded : public KRVNRendererDevice {
    public:
        explicit Kinded(KRVNMediaRendererType kind) : kind_(kind) {}
        KRVNMediaRendererType mrType() const override { return kind_; }

    private:
        KRVNMediaRendererType kind_;
    };
    return std::make_shared<Kinded>(kind);
}

} // namespace tavtest
