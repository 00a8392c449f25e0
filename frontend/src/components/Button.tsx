import type { ButtonHTMLAttributes } from 'react';

type Variant = 'primary' | 'neutral' | 'outline' | 'ghost';
type Size = 'md' | 'sm' | 'xs';

const VARIANTS: Record<Variant, string> = {
  primary: 'btn-primary',
  neutral: 'btn-neutral',
  outline: 'btn-outline',
  ghost: 'btn-ghost',
};

// Normal buttons are 3 rem high, small 2 rem, extra small 1.5 rem.
const SIZES: Record<Size, string> = { md: 'h-12', sm: 'btn-sm', xs: 'btn-xs' };

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant: Variant;
  size?: Size;
}

/** A button of the page's theme: caption in capitals, semi-bold, rounded. */
export function Button({ variant, size = 'md', className = '', type = 'button', ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      className={`btn ${VARIANTS[variant]} ${SIZES[size]} font-semibold uppercase ${className}`}
      {...rest}
    />
  );
}
