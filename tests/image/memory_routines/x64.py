"""x86-64: how the memory routines' check reads its listing, and the
listing lines that prove the reading (test_memory_routines.py, which
documents both)."""
import re

from memory_access import X86_BRANCH, Isa, x86_access

ISA = Isa(("-M", "suffix"), x86_access, X86_BRANCH,
          re.compile(r"callq?"), re.compile(r"retq?"), re.compile(r"jmpq?"))

# (listing line, what the check must make of it)
CLASSIFIED = [
    ("movzbl\t(%rdi,%rcx,1),%eax", "byte load"),
    ("movb\t-0x1(%rsi,%rdx,1),%cl", "byte load"),
    ("cmpb\t$0x0,(%rdi)", "byte load"),
    ("movb\t%sil,(%rax,%rcx,1)", "byte store"),
    ("movb\t$0x0,(%rdi)", "byte store"),
    ("addb\t%al,(%rdi)", "byte load store"),
    ("movl\t(%rsi),%eax", "wide"),
    ("movq\t%rax,0x8(%rdi)", "wide"),
    ("movdqu\t(%rsi),%xmm0", "wide"),
    ("movb\t%fs:0x28,%al", "byte load"),
    ("rep movsb %ds:(%rsi),%es:(%rdi)", "wide"),
    ("rep stosb %al,%es:(%rdi)", "wide"),
    ("stosb\t%al,%es:(%rdi)", "wide"),
    ("lodsb\t%ds:(%rsi),%al", "wide"),
    ("pushq\t%rbx", "stack"),
    ("movq\t%rax,0x8(%rsp)", "stack"),
    ("leaq\t0x10(%rip),%rax        # 5a <f+0x5a>", None),
    ("nopw\t(%rax,%rax,1)", None),
    ("cs nopw 0x0(%rax,%rax,1)", None),
    ("jmpq\t2d0 <memmove>", None),
    ("subq\t$0x1,%rdi", None),
]
