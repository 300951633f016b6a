#include "corvane/desktop/lib.hpp"

int main(int argc, char** argv) {
    return corvane::desktop::run(argc, argv);
}
