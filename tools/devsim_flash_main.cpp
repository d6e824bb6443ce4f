/*
 * Forwards the command line unchanged and makes the routine's result the exit status.
 */
#include "tools/devsim_flash.h"

int main(int argc, char **argv)
{
    return devsim_flash_main(argc, argv);
}
