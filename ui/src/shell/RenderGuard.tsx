import { Component, type ErrorInfo, type ReactNode } from "react";

// Renders its children until one of them fails while rendering; from then on
// it renders nothing and the rest of the window keeps working.
export class RenderGuard extends Component<{ context: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`Error rendering ${this.props.context}:`, error, info.componentStack);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
