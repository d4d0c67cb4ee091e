// How the image links: one module, its every symbol defined inside it and
// reached PC-relative (-fPIE -fvisibility=hidden, -shared -Bsymbolic and
// start/<arch>/image.ld). -fvisibility=hidden covers definitions only: a
// declaration of data defined in another source needs IMAGE_INTERNAL too, or
// the compiler reaches that data through the GOT, which would need
// relocations.
#pragma once

#define IMAGE_INTERNAL __attribute__((visibility("hidden")))
