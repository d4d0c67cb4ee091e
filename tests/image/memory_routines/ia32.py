"""IA32: how the memory routines' check reads its listing, and the
listing lines that prove the reading (test_memory_routines.py, which
documents both)."""
import re

from memory_access import X86_BRANCH, Isa, x86_access

ISA = Isa(("-M", "suffix"), x86_access, X86_BRANCH,
          re.compile(r"calll?"), re.compile(r"retl?"), re.compile(r"jmpl?"))

# (listing line, what the check must make of it)
# IA32's arguments come from the stack, so esp-based loads are its frame.
CLASSIFIED = [
    ("movzbl\t(%edi,%ecx,1),%eax", "byte load"),
    ("movb\t-0x1(%ecx,%edx,1),%bl", "byte load"),
    ("movb\t%bl,(%eax,%esi,1)", "byte store"),
    ("movl\t(%esi),%eax", "wide"),
    ("movl\t%eax,0x4(%edi)", "wide"),
    ("rep stosb %al,%es:(%edi)", "wide"),
    ("pushl\t%ebx", "stack"),
    ("movl\t0x10(%esp),%ecx", "stack"),
    ("leal\t-0x20e(%eax),%ecx", None),
    ("jmpl\t2da <memmove>", None),
    ("incl\t%esi", None),
]
