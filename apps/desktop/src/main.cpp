#include "app.hpp"

int main(int argc, char** argv) {
  return zorv::desktop::run(argc, argv);
}
