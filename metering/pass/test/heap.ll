; Heap requests of metered code are accounted inline, before the request.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare noalias i8* @_Znwm(i64)
declare noalias i8* @_ZnamRKSt9nothrow_t(i64, i8*)
declare noalias i8* @malloc(i64)
declare noalias i8* @calloc(i64, i64)
declare i8* @realloc(i8*, i64)
declare i32 @posix_memalign(i8**, i64, i64)
declare void @free(i8*)
declare void @_ZdlPvm(i8*, i64)
declare void @_ZdaPv(i8*)
declare i32 @__gxx_personality_v0(...)

; A constant size: fetch-add to current, add to total, then raise the peak to the old current value
; with a compare-and-store loop that only runs when the peak is lower.
; CHECK-LABEL: define i8* @new_constant(
; CHECK:         [[OLD:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 24 monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 24 monotonic
; CHECK-NEXT:    [[PEAK:%.*]] = load atomic i64, i64* @__max_memory_usage monotonic
; CHECK-NEXT:    [[LOWER:%.*]] = icmp sgt i64 [[OLD]], [[PEAK]]
; CHECK-NEXT:    br i1 [[LOWER]], label %[[CAS:.*]], label %[[DONE:.*]]
; CHECK:       [[CAS]]:
; CHECK-NEXT:    [[EXP:%.*]] = phi i64 [ [[PEAK]], %{{.*}} ], [ [[NOW:%.*]], %[[CAS]] ]
; CHECK-NEXT:    [[PAIR:%.*]] = cmpxchg i64* @__max_memory_usage, i64 [[EXP]], i64 [[OLD]] monotonic monotonic
; CHECK-NEXT:    [[NOW]] = extractvalue { i64, i1 } [[PAIR]], 0
; CHECK-NEXT:    [[OK:%.*]] = extractvalue { i64, i1 } [[PAIR]], 1
; CHECK:         icmp sgt i64 [[OLD]], [[NOW]]
; CHECK:         br i1 %{{.*}}, label %[[CAS]], label %[[DONE]]
; CHECK:       [[DONE]]:
; CHECK-NEXT:    %p = call i8* @_Znwm(i64 24)
define i8* @new_constant() {
  %p = call i8* @_Znwm(i64 24)
  ret i8* %p
}

; A size only known at run time: a request for 0 bytes counts nothing.
; CHECK-LABEL: define i8* @malloc_variable(
; CHECK:         [[NZ:%.*]] = icmp ne i64 %n, 0
; CHECK-NEXT:    br i1 [[NZ]], label %[[COUNT:.*]], label %[[CALL:.*]]
; CHECK:       [[COUNT]]:
; CHECK-NEXT:    atomicrmw add i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 %n monotonic
; CHECK:       [[CALL]]:
; CHECK-NEXT:    %p = call i8* @malloc(i64 %n)
define i8* @malloc_variable(i64 %n) {
  %p = call i8* @malloc(i64 %n)
  ret i8* %p
}

; CHECK-LABEL: define i8* @new_zero(
; CHECK-NOT:     _memory_usage
; CHECK:         call i8* @_Znwm(i64 0)
define i8* @new_zero() {
  %p = call i8* @_Znwm(i64 0)
  ret i8* %p
}

; CHECK-LABEL: define i8* @calloc_product(
; CHECK:         [[N:%.*]] = mul i64 %count, %size
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 [[N]] monotonic
; CHECK:         call i8* @calloc(i64 %count, i64 %size)
define i8* @calloc_product(i64 %count, i64 %size) {
  %p = call i8* @calloc(i64 %count, i64 %size)
  ret i8* %p
}

; CHECK-LABEL: define i32 @posix_memalign_size(
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 %n monotonic
; CHECK:         call i32 @posix_memalign(i8** %out, i64 64, i64 %n)
define i32 @posix_memalign_size(i8** %out, i64 %n) {
  %r = call i32 @posix_memalign(i8** %out, i64 64, i64 %n)
  ret i32 %r
}

; Resize: the old size comes from the allocator; the total grows only by a positive difference.
; CHECK-LABEL: define i8* @resize(
; CHECK:         [[FROM:%.*]] = call i64 @malloc_usable_size(i8* %p)
; CHECK-NEXT:    [[D:%.*]] = sub i64 %n, [[FROM]]
; CHECK-NEXT:    [[OLD:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 [[D]] monotonic
; CHECK-NEXT:    [[POS:%.*]] = icmp sgt i64 [[D]], 0
; CHECK-NEXT:    [[G:%.*]] = select i1 [[POS]], i64 [[D]], i64 0
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 [[G]] monotonic
; CHECK-NEXT:    load atomic i64, i64* @__max_memory_usage monotonic
; CHECK:         cmpxchg i64* @__max_memory_usage
; CHECK:         %q = call i8* @realloc(i8* %p, i64 %n)
define i8* @resize(i8* %p, i64 %n) {
  %q = call i8* @realloc(i8* %p, i64 %n)
  ret i8* %q
}

; Releases subtract the size: the sized delete's argument, or the allocator's block size.
; CHECK-LABEL: define void @releases(
; CHECK:         atomicrmw sub i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    call void @_ZdlPvm(i8* %a, i64 %n)
; CHECK-NEXT:    [[U:%.*]] = call i64 @malloc_usable_size(i8* %b)
; CHECK-NEXT:    atomicrmw sub i64* @__curr_memory_usage, i64 [[U]] monotonic
; CHECK-NEXT:    call void @free(i8* %b)
; CHECK-NEXT:    [[V:%.*]] = call i64 @malloc_usable_size(i8* %c)
; CHECK-NEXT:    atomicrmw sub i64* @__curr_memory_usage, i64 [[V]] monotonic
; CHECK-NEXT:    call void @_ZdaPv(i8* %c)
; CHECK-NOT:     _memory_usage
; CHECK:         ret void
define void @releases(i8* %a, i64 %n, i8* %b, i8* %c) {
  call void @_ZdlPvm(i8* %a, i64 %n)
  call void @free(i8* %b)
  call void @_ZdaPv(i8* %c)
  ret void
}

; An invoked allocation is accounted before the invoke; the nothrow variant too.
; CHECK-LABEL: define i8* @invoked(
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 16 monotonic
; CHECK:         invoke i8* @_Znwm(i64 16)
; CHECK:         atomicrmw add i64* @__curr_memory_usage, i64 8 monotonic
; CHECK:         call i8* @_ZnamRKSt9nothrow_t(i64 8, i8* null)
define i8* @invoked() personality i32 (...)* @__gxx_personality_v0 {
entry:
  %p = invoke i8* @_Znwm(i64 16) to label %ok unwind label %lpad
ok:
  %q = call i8* @_ZnamRKSt9nothrow_t(i64 8, i8* null)
  ret i8* %p
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; Functions that merely share a name with an allocator but not its shape are not accounted.
; CHECK-LABEL: define void @lookalike(
; CHECK-NOT:     _memory_usage
; CHECK:         ret void
declare void @_ZdlPvmSt11align_val_t(i8*, i8*)
define void @lookalike(i8* %p) {
  call void @_ZdlPvmSt11align_val_t(i8* %p, i8* %p)
  ret void
}
