#include "core/logger.h"

int main() {
    ranvex::core::AppLogger().Info("ranvex");
    return 0;
}
