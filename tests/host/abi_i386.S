/* Raw calls for checking the host calling convention on 32-bit x86. */
#if defined(__i386__)
    .text
/* int32_t abi_call(void* fn, const uint32_t* words, int32_t n, int32_t* delta,
                    long double* st0, int32_t fpu)   (cdecl)
   Pushes words[n-1] .. words[0], calls fn, stores how far esp moved across the call plus
   the pushes (0 when the callee removed its arguments) and, when fpu, pops st(0) to *st0.
   Answers eax. */
    .globl abi_call
    .type abi_call,@function
abi_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    decl %ecx
    jmp 1b
2:  call *8(%ebp)
    movl %eax, %ebx
    movl %esp, %edx
    subl %edi, %edx
    movl 20(%ebp), %ecx
    movl %edx, (%ecx)
    movl %edi, %esp
    cmpl $0, 28(%ebp)
    je 3f
    movl 24(%ebp), %ecx
    fstpt (%ecx)
3:  movl %ebx, %eax
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size abi_call, .-abi_call

/* A log callback in the host's convention: (context, message), the callee pops 8 bytes.
   Counts the calls in abi_log_calls. */
    .globl abi_log_callback
    .type abi_log_callback,@function
abi_log_callback:
    incl abi_log_calls
    ret $8
    .size abi_log_callback, .-abi_log_callback

/* A notify callback: (context, event, handle), the callee pops 12 bytes; stores the event. */
    .globl abi_notify_callback
    .type abi_notify_callback,@function
abi_notify_callback:
    movl 8(%esp), %eax
    movl %eax, abi_last_event
    ret $12
    .size abi_notify_callback, .-abi_notify_callback

    .data
    .globl abi_log_calls
abi_log_calls: .long 0
    .globl abi_last_event
abi_last_event: .long 0
#endif
    .section .note.GNU-stack,"",@progbits
