// A protocol module that reaches up into the front end.
#include "programmer/frontend/driver.h"
