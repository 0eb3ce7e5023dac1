; __commit_tls is called immediately before every return, before a tail call that ends the function,
; and nowhere in functions that never return or on paths that resume unwinding.
; RUN: %opt -passes=kav-metering -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @g(i32)
declare void @h()
declare void @abort() noreturn
declare void @__cxa_throw(i8*, i8*, i8*)
declare i32 @__gxx_personality_v0(...)

; CHECK-LABEL: define i32 @two_returns(
; CHECK:       a:
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret i32 1
; CHECK:       b:
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret i32 2
define i32 @two_returns(i1 %c) {
  br i1 %c, label %a, label %b
a:
  ret i32 1
b:
  ret i32 2
}

; CHECK-LABEL: define i32 @tail_returns_value(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = tail call i32 @g(i32 %y)
; CHECK-NEXT:    ret i32 %r
define i32 @tail_returns_value(i32 %x) {
  %y = add i32 %x, 1
  %r = tail call i32 @g(i32 %y)
  ret i32 %r
}

; CHECK-LABEL: define void @tail_in_void_function(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = tail call i32 @g(i32 %y)
; CHECK-NEXT:    ret void
define void @tail_in_void_function(i32 %x) {
  %y = add i32 %x, 1
  %r = tail call i32 @g(i32 %y)
  ret void
}

; CHECK-LABEL: define i8* @musttail_through_cast(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = musttail call i32* @p(i32 %x)
; CHECK-NEXT:    %c = bitcast i32* %r to i8*
; CHECK-NEXT:    ret i8* %c
declare i32* @p(i32)
define i8* @musttail_through_cast(i32 %x) {
  %y = add i32 %x, 1
  %r = musttail call i32* @p(i32 %x)
  %c = bitcast i32* %r to i8*
  ret i8* %c
}

; A tail call whose value is not what the function returns is an ordinary call.
; CHECK-LABEL: define i32 @tail_not_returned(
; CHECK:         %r = tail call i32 @g(i32 %x)
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 0
define i32 @tail_not_returned(i32 %x) {
  %y = add i32 %x, 1
  %r = tail call i32 @g(i32 %x)
  ret i32 0
}

; No commit before ordinary calls.
; CHECK-LABEL: define i32 @calls_in_middle(
; CHECK-NOT:     call void @__commit_tls()
; CHECK:         call i32 @g(i32 %x)
; CHECK-NEXT:    %s = add i32
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %s
define i32 @calls_in_middle(i32 %x) {
  %r = call i32 @g(i32 %x)
  %s = add i32 %r, 1
  ret i32 %s
}

; CHECK-LABEL: define void @never_returns(
; CHECK-NOT:     __commit_tls
; CHECK:         unreachable
define void @never_returns(i32 %x) noreturn {
  %y = add i32 %x, 1
  call void @abort()
  unreachable
}

; The normal path commits; the cleanup path that resumes does not; the throwing path does not.
; CHECK-LABEL: define i32 @unwinding(
; CHECK:       ok:
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret i32 %r
; CHECK:       lpad:
; CHECK-NOT:     __commit_tls
; CHECK:         resume
; CHECK:       throw:
; CHECK-NOT:     __commit_tls
; CHECK:         unreachable
; CHECK-NEXT:  }
define i32 @unwinding(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %c = icmp eq i32 %x, 0
  br i1 %c, label %throw, label %call
call:
  %r = invoke i32 @g(i32 %x) to label %ok unwind label %lpad
ok:
  ret i32 %r
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  invoke void @h() to label %resume unwind label %terminate
resume:
  resume { i8*, i32 } %lp
terminate:
  %lp2 = landingpad { i8*, i32 } catch i8* null
  call void @abort()
  unreachable
throw:
  call void @__cxa_throw(i8* null, i8* null, i8* null)
  unreachable
}

; A handler that catches and returns commits at its return.
; CHECK-LABEL: define i32 @catches(
; CHECK:       caught:
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret i32 -1
declare i8* @__cxa_begin_catch(i8*)
declare void @__cxa_end_catch()
define i32 @catches(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %r = invoke i32 @g(i32 %x) to label %ok unwind label %caught
ok:
  ret i32 %r
caught:
  %lp = landingpad { i8*, i32 } catch i8* null
  %e = extractvalue { i8*, i32 } %lp, 0
  %b = call i8* @__cxa_begin_catch(i8* %e)
  call void @__cxa_end_catch()
  ret i32 -1
}
