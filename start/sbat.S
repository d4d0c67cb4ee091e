/* The NX edition's SBAT text, which shim reads before it checks a signature:
   CSV lines of component name, generation, vendor name, vendor package name,
   vendor version and vendor URL. The first names the format's own
   generation; ours is the generation a revocation of bootreport would raise.
   The generation, the version (VERSION) and the URL come from the Makefile
   as quoted strings. No NUL ends the text: the section's VirtualSize is its length. */

        .section .sbat, "a", %progbits
        .ascii  "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
        .ascii  "bootreport,", SBAT_GENERATION, ",bootreport,bootreport,", BOOTREPORT_VERSION, ",", BOOTREPORT_URL, "\n"
