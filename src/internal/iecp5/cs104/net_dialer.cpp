#include "internal/iecp5/cs104/stream.h"

namespace ranvex::internal::iecp5::cs104 {

namespace {

class unknownDialer : public Dialer {
public:
    Result<std::unique_ptr<Stream>> Open(const URL&, const std::optional<TLSConfig>&, Duration) override {
        return Fail(ErrorKind::Connect, "Unknown protocol");
    }
    void Cancel() override {}
};

}  // namespace

std::unique_ptr<Dialer> NewNetDialer() { return std::make_unique<unknownDialer>(); }

}  // namespace ranvex::internal::iecp5::cs104
