; Every block adds its weight to the fuel word and XORs its constant into the signature word, at its
; first insertion point. The weight counts instructions other than PHIs and debug intrinsics.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare void @llvm.dbg.value(metadata, metadata, metadata)
declare i32 @g(i32)
declare void @h()
declare void @abort() noreturn
declare i32 @__gxx_personality_v0(...)

; CHECK-LABEL: define i32 @straight(
; CHECK-NEXT:    [[F:%.*]] = load i64, i64* @__thread_local_fuel_used, align 8
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], 3
; CHECK-NEXT:    store i64 [[F1]], i64* @__thread_local_fuel_used, align 8
; CHECK-NEXT:    [[S:%.*]] = load i64, i64* @__thread_local_runtime_signature, align 8
; CHECK-NEXT:    [[S1:%.*]] = xor i64 [[S]], {{-?[1-9][0-9]*}}
; CHECK-NEXT:    store i64 [[S1]], i64* @__thread_local_runtime_signature, align 8
; CHECK-NEXT:    %a = add i32 %x, 1
define i32 @straight(i32 %x) {
  %a = add i32 %x, 1
  call void @llvm.dbg.value(metadata i32 %a, metadata !1, metadata !DIExpression()), !dbg !8
  %b = mul i32 %a, %a
  ret i32 %b
}

; PHIs stay first and are not counted; each block gets its own constant.
; CHECK-LABEL: define i32 @branches(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 2
; CHECK:         xor i64 %{{.*}}, [[C0:-?[0-9]+]]
; CHECK:       then:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 2
; CHECK:         xor i64 %{{.*}}, [[C1:-?[0-9]+]]
; CHECK:       join:
; CHECK-NEXT:    %r = phi i32
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
; CHECK-NOT:     xor i64 %{{.*}}, [[C0]]
; CHECK-NOT:     xor i64 %{{.*}}, [[C1]]
; CHECK:         ret i32 %r
define i32 @branches(i32 %x) {
entry:
  %c = icmp eq i32 %x, 0
  br i1 %c, label %then, label %join
then:
  %y = add i32 %x, 7
  br label %join
join:
  %r = phi i32 [ %x, %entry ], [ %y, %then ]
  ret i32 %r
}

; A block that only forwards a call carries no metering, whether or not the call's value is returned.
; CHECK-LABEL: define i32 @forwards(
; CHECK-NOT:     __thread_local
; CHECK:         ret i32
define i32 @forwards(i32 %x) {
  %r = call i32 @g(i32 %x)
  ret i32 %r
}

; CHECK-LABEL: define void @forwards_void(
; CHECK-NOT:     __thread_local
; CHECK:         ret void
define void @forwards_void() {
  %r = call i32 @g(i32 1)
  ret void
}

; A call whose argument is computed in the block is more than forwarding.
; CHECK-LABEL: define i32 @computes_then_calls(
; CHECK:         add i64 %{{.*}}, 3
; CHECK:         call i32 @g(
define i32 @computes_then_calls(i32 %x) {
  %y = add i32 %x, 1
  %r = call i32 @g(i32 %y)
  ret i32 %r
}

; In a landing pad the metering follows the landingpad instruction.
; CHECK-LABEL: define i32 @pad(
; CHECK:       lpad:
; CHECK-NEXT:    %lp = landingpad
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 2
define i32 @pad(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %r = invoke i32 @g(i32 %x) to label %ok unwind label %lpad
ok:
  ret i32 %r
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; The same forward through an invoke: neither the invoke's block nor its normal destination, which
; only returns, carries metering; the handler does.
; CHECK-LABEL: define void @forwards_invoke(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    invoke void @h()
; CHECK:       ok:
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret void
; CHECK:       lpad:
; CHECK-NEXT:    %lp = landingpad
; CHECK-NEXT:      catch i8* null
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 3
define void @forwards_invoke() personality i32 (...)* @__gxx_personality_v0 {
entry:
  invoke void @h() to label %ok unwind label %lpad
ok:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } catch i8* null
  call void @abort()
  unreachable
}

; Not a forward: the normal destination does work, or is reached from elsewhere too, or returns
; something other than the invoke's value.
; CHECK-LABEL: define i32 @invoke_then_work(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
; CHECK:       ok:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 2
define i32 @invoke_then_work(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %r = invoke i32 @g(i32 %x) to label %ok unwind label %lpad
ok:
  %s = add i32 %r, 1
  ret i32 %s
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; CHECK-LABEL: define void @shared_return(
; CHECK:       first:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
; CHECK:       done:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
define void @shared_return(i1 %c) personality i32 (...)* @__gxx_personality_v0 {
entry:
  br i1 %c, label %first, label %done
first:
  invoke void @h() to label %done unwind label %lpad
done:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; CHECK-LABEL: define i32 @returns_other_value(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
; CHECK:       ok:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 %{{.*}}, 1
define i32 @returns_other_value(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %r = invoke i32 @g(i32 %x) to label %ok unwind label %lpad
ok:
  ret i32 %x
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; Metering the same input twice gives the same constants.
; RUN: %opt -passes=kav-metering -S %s -o %t1.ll
; RUN: %opt -passes=kav-metering -S %s -o %t2.ll
; RUN: cmp %t1.ll %t2.ll

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!9}
!0 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, emissionKind: FullDebug)
!1 = !DILocalVariable(name: "a", scope: !3, file: !2, line: 1, type: !7)
!2 = !DIFile(filename: "t.c", directory: "/")
!3 = distinct !DISubprogram(name: "straight", scope: !2, file: !2, line: 1, type: !4, unit: !0, spFlags: DISPFlagDefinition)
!4 = !DISubroutineType(types: !5)
!5 = !{!7}
!7 = !DIBasicType(name: "int", size: 32, encoding: DW_ATE_signed)
!8 = !DILocation(line: 1, column: 1, scope: !3)
!9 = !{i32 2, !"Debug Info Version", i32 3}
