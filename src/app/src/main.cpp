#include <cstdio>

int main() {
    std::puts("Velmora 0.21.1");
    return 0;
}
