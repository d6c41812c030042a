// The product of two 8-limb (512-bit) operands with the processor's
// flag-preserving multiply and the two carry chains (BMI2 and ADX), its
// 16-limb result built in registers: the eight limbs of the running window
// stay in registers from row to row, so that no row reads or writes the
// partial product in memory. It is the base case of the Karatsuba products
// and the 16-digit schoolbook product.
//
// Written as a whole function in assembly, since the window, the operands'
// pointers and the multiplier take 14 general registers, more than inline
// assembly can claim in unoptimised builds.
#include "cipher/bn_limbs.h"

#if defined(__x86_64__)

// One row: rdx = b[j]; the window A0..A7 holds limbs j..j+7 of the partial
// product. Adds a[0..8) * b[j] on the two chains (low halves on CF, high
// halves on OF), writes the finished limb j and leaves limbs j+1..j+8 in
// A1..A7, A0. Scratch: r13, r14.
__asm__(
    ".pushsection .text\n\t"
    ".p2align 4\n\t"
    ".globl vrisk_mul_8x8_adx\n\t"
    ".hidden vrisk_mul_8x8_adx\n\t"
    ".type vrisk_mul_8x8_adx, @function\n"
    "vrisk_mul_8x8_adx:\n\t"
    ".cfi_startproc\n\t"
    "push %rbx\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    "push %rbp\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    "push %r12\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    "push %r13\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    "push %r14\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    "mov %rdx, %rcx\n\t"  // rdi = r, rsi = a, rcx = b
    "xor %eax, %eax\n\t"
    "xor %ebx, %ebx\n\t"
    "xor %ebp, %ebp\n\t"
    "xor %r8d, %r8d\n\t"
    "xor %r9d, %r9d\n\t"
    "xor %r10d, %r10d\n\t"
    "xor %r11d, %r11d\n\t"
    "xor %r12d, %r12d\n\t"
    ".macro vrisk_mul8_row boff, A0, A1, A2, A3, A4, A5, A6, A7\n\t"
    "mov \\boff(%rcx), %rdx\n\t"
    "xor %r13d, %r13d\n\t"  // clears CF and OF
    "mulx 0(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A0\n\t"
    "adox %r14, \\A1\n\t"
    "mov \\A0, \\boff(%rdi)\n\t"
    "mulx 8(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A1\n\t"
    "adox %r14, \\A2\n\t"
    "mulx 16(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A2\n\t"
    "adox %r14, \\A3\n\t"
    "mulx 24(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A3\n\t"
    "adox %r14, \\A4\n\t"
    "mulx 32(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A4\n\t"
    "adox %r14, \\A5\n\t"
    "mulx 40(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A5\n\t"
    "adox %r14, \\A6\n\t"
    "mulx 48(%rsi), %r13, %r14\n\t"
    "adcx %r13, \\A6\n\t"
    "adox %r14, \\A7\n\t"
    "mulx 56(%rsi), %r13, \\A0\n\t"  // the new top limb j+8
    "adcx %r13, \\A7\n\t"
    "mov $0, %r14d\n\t"  // mov leaves the flags alone
    "adcx %r14, \\A0\n\t"
    "adox %r14, \\A0\n\t"
    ".endm\n\t"
    "vrisk_mul8_row 0, %rax, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12\n\t"
    "vrisk_mul8_row 8, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12, %rax\n\t"
    "vrisk_mul8_row 16, %rbp, %r8, %r9, %r10, %r11, %r12, %rax, %rbx\n\t"
    "vrisk_mul8_row 24, %r8, %r9, %r10, %r11, %r12, %rax, %rbx, %rbp\n\t"
    "vrisk_mul8_row 32, %r9, %r10, %r11, %r12, %rax, %rbx, %rbp, %r8\n\t"
    "vrisk_mul8_row 40, %r10, %r11, %r12, %rax, %rbx, %rbp, %r8, %r9\n\t"
    "vrisk_mul8_row 48, %r11, %r12, %rax, %rbx, %rbp, %r8, %r9, %r10\n\t"
    "vrisk_mul8_row 56, %r12, %rax, %rbx, %rbp, %r8, %r9, %r10, %r11\n\t"
    ".purgem vrisk_mul8_row\n\t"
    "mov %rax, 64(%rdi)\n\t"
    "mov %rbx, 72(%rdi)\n\t"
    "mov %rbp, 80(%rdi)\n\t"
    "mov %r8, 88(%rdi)\n\t"
    "mov %r9, 96(%rdi)\n\t"
    "mov %r10, 104(%rdi)\n\t"
    "mov %r11, 112(%rdi)\n\t"
    "mov %r12, 120(%rdi)\n\t"
    "pop %r14\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    "pop %r13\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    "pop %r12\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    "pop %rbp\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    "pop %rbx\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    "ret\n\t"
    ".cfi_endproc\n\t"
    ".size vrisk_mul_8x8_adx, .-vrisk_mul_8x8_adx\n\t"
    ".popsection\n\t");

#endif
