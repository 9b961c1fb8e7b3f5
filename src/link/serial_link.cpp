#include "link/serial_link.h"
// Implemented by the link work; placeholder so the tree configures.
